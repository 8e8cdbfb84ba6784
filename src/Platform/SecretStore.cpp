#include "Platform/SecretStore.h"

#include <memory>
#include <mutex>

// GLib's D-Bus headers use "signals" as a field name, which Qt defines as
// a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace SecretStore {
namespace {

constexpr const char *kServiceAttribute = "service";
constexpr const char *kAccountAttribute = "account";
constexpr const char *kGenericAttribute = "generic";

// The schema name stands for the item class: only generic-password items
// of this application are ever matched.
const SecretSchema *schema()
{
    static const SecretSchema s = {
        "com.orvanta.fernolith.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kGenericAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

std::mutex &storeMutex()
{
    static std::mutex m;
    return m;
}

struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
    void operator()(GHashTable *h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList *l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

qint32 statusFor(const GError *error)
{
    if (!error)
        return kInternalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return kInteractionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: return kItemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS: return kDuplicateItem;
        default: return kInternalComponent;
        }
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return kUserCanceled;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return kNotAvailable;
        default:
            return kInternalComponent;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_BROKEN_PIPE:
            return kNotAvailable;
        default:
            return kInternalComponent;
        }
    }
    return kInternalComponent;
}

bool isUtf8(const QByteArray &bytes)
{
    return g_utf8_validate(bytes.constData(), bytes.size(), nullptr);
}

HashPtr newAttributes()
{
    return HashPtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void insert(GHashTable *table, const char *key, const QByteArray &value)
{
    g_hash_table_replace(table, g_strdup(key), g_strndup(value.constData(), value.size()));
}

HashPtr matchAttributes(const QString &service, const QString &account)
{
    HashPtr attributes = newAttributes();
    insert(attributes.get(), kServiceAttribute, service.toUtf8());
    insert(attributes.get(), kAccountAttribute, account.toUtf8());
    return attributes;
}

ValuePtr secretValue(const QByteArray &bytes)
{
    // secret_value_new copies the bytes into the library's own memory.
    const char *type = isUtf8(bytes) && !bytes.contains('\0') ? "text/plain" : "application/octet-stream";
    return ValuePtr(secret_value_new(bytes.constData(), bytes.size(), type));
}

// The service proxy, or the status that explains why there is none.
qint32 openService(ServicePtr &service)
{
    GError *raw = nullptr;
    SecretService *s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!s)
        return kNotAvailable;
    service.reset(s);
    return kSuccess;
}

// Every item of this service and account, unlocked where the user allows.
// kUserCanceled when matching items exist but all stayed locked.
qint32 search(SecretService *service, const QString &serviceName, const QString &account,
              bool loadSecrets, ItemList &items)
{
    const HashPtr attributes = matchAttributes(serviceName, account);
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (loadSecrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError *raw = nullptr;
    GList *found = secret_service_search_sync(service, schema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    ErrorPtr error(raw);
    items.reset(found);
    if (error)
        return statusFor(error.get());
    if (!found)
        return kItemNotFound;
    for (GList *l = found; l; l = l->next) {
        if (!secret_item_get_locked(SECRET_ITEM(l->data)))
            return kSuccess;
    }
    return kUserCanceled;
}

std::optional<QByteArray> genericOf(SecretItem *item)
{
    HashPtr attributes(secret_item_get_attributes(item));
    if (!attributes)
        return std::nullopt;
    const auto *value = static_cast<const char *>(g_hash_table_lookup(attributes.get(), kGenericAttribute));
    if (!value)
        return std::nullopt;
    return QByteArray(value);
}

} // namespace

qint32 add(const NewItem &item)
{
    if (item.generic && !isUtf8(*item.generic))
        return kParam;
    std::lock_guard lock(storeMutex());
    ServicePtr service;
    if (const qint32 status = openService(service); status != kSuccess)
        return status;

    ItemList existing;
    const qint32 searched = search(service.get(), item.service, item.account, false, existing);
    if (searched == kSuccess || searched == kUserCanceled)
        return kDuplicateItem;
    if (searched != kItemNotFound)
        return searched;

    HashPtr attributes = matchAttributes(item.service, item.account);
    if (item.generic)
        insert(attributes.get(), kGenericAttribute, *item.generic);
    const ValuePtr value = secretValue(item.secret);
    const QByteArray label = item.label.toUtf8();
    GError *raw = nullptr;
    const gboolean stored = secret_service_store_sync(service.get(), schema(), attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.constData(),
                                                      value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error)
        return statusFor(error.get());
    // No error and nothing stored: the user dismissed the unlock prompt.
    return stored ? kSuccess : kUserCanceled;
}

qint32 update(const QString &serviceName, const QString &account, const Changes &changes)
{
    if (changes.generic && !isUtf8(*changes.generic))
        return kParam;
    std::lock_guard lock(storeMutex());
    ServicePtr service;
    if (const qint32 status = openService(service); status != kSuccess)
        return status;

    ItemList items;
    if (const qint32 status = search(service.get(), serviceName, account, false, items); status != kSuccess)
        return status;

    for (GList *l = items.get(); l; l = l->next) {
        SecretItem *item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item))
            continue;
        GError *raw = nullptr;
        if (changes.secret) {
            const ValuePtr value = secretValue(*changes.secret);
            if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw)) {
                ErrorPtr error(raw);
                return statusFor(error.get());
            }
        }
        if (changes.generic) {
            HashPtr attributes = matchAttributes(serviceName, account);
            insert(attributes.get(), kGenericAttribute, *changes.generic);
            if (!secret_item_set_attributes_sync(item, schema(), attributes.get(), nullptr, &raw)) {
                ErrorPtr error(raw);
                return statusFor(error.get());
            }
        }
    }
    return kSuccess;
}

LookupResult find(const QString &serviceName, const QString &account, bool returnSecret)
{
    LookupResult result;
    std::lock_guard lock(storeMutex());
    ServicePtr service;
    if (const qint32 status = openService(service); status != kSuccess) {
        result.status = status;
        return result;
    }

    ItemList items;
    result.status = search(service.get(), serviceName, account, returnSecret, items);
    if (result.status != kSuccess)
        return result;

    for (GList *l = items.get(); l; l = l->next) {
        SecretItem *item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item))
            continue;
        result.generic = genericOf(item);
        if (gchar *label = secret_item_get_label(item)) {
            result.label = QString::fromUtf8(label);
            g_free(label);
        }
        if (returnSecret) {
            if (ValuePtr value{secret_item_get_secret(item)}) {
                gsize length = 0;
                const gchar *bytes = secret_value_get(value.get(), &length);
                result.secret = QByteArray(bytes, static_cast<qsizetype>(length));
            }
        }
        break;
    }
    return result;
}

qint32 remove(const QString &serviceName, const QString &account)
{
    std::lock_guard lock(storeMutex());
    ServicePtr service;
    if (const qint32 status = openService(service); status != kSuccess)
        return status;

    ItemList items;
    const qint32 searched = search(service.get(), serviceName, account, false, items);
    if (searched != kSuccess && searched != kUserCanceled)
        return searched;

    for (GList *l = items.get(); l; l = l->next) {
        GError *raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw)) {
            ErrorPtr error(raw);
            return error ? statusFor(error.get()) : kUserCanceled;
        }
    }
    return kSuccess;
}

void wipe(QByteArray &bytes)
{
    // Only a buffer nobody else shares can be overwritten; a shared one is
    // merely released here.
    if (!bytes.isEmpty() && bytes.isDetached()) {
        volatile char *p = bytes.data();
        for (qsizetype i = 0; i < bytes.size(); ++i)
            p[i] = 0;
    }
    bytes = QByteArray();
}

} // namespace SecretStore
