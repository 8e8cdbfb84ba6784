#include "Platform/UserDefaults.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {

bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isNumber(const QVariant &v)
{
    return isInteger(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// Normalise what callers hand in to the types a property list can hold, so
// a value reads back with the same type after a restart.
QVariant normalised(const QVariant &value)
{
    if (isInteger(value))
        return QVariant(value.toLongLong());
    if (value.typeId() == QMetaType::Float)
        return QVariant(value.toDouble());
    if (value.typeId() == QMetaType::QStringList) {
        QVariantList list;
        for (const QString &s : value.toStringList())
            list.append(s);
        return list;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list;
        for (const QVariant &v : value.toList())
            list.append(normalised(v));
        return list;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = normalised(it.value());
        return map;
    }
    if (value.typeId() == QMetaType::QVariantHash) {
        QVariantMap map;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
            map.insert(it.key(), normalised(it.value()));
        return map;
    }
    return value;
}

} // namespace

UserDefaults::UserDefaults(QObject *parent)
    : QObject(parent)
    , m_path(defaultFilePath())
{
    // A save cut short by a kill at the last run leaves its temporary file.
    Plist::removeStaleSaveFiles(m_path);
    loadLocked();
}

UserDefaults &UserDefaults::standard()
{
    static UserDefaults *instance = new UserDefaults();
    return *instance;
}

QString UserDefaults::defaultFilePath()
{
    const QString fileName = QStringLiteral("com.orvanta.fernolith.plist");
    if (SystemPaths::isSimulated())
        return SystemPaths::home() + QStringLiteral("/Library/Preferences/") + fileName;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.config");
    return dir + QStringLiteral("/Fernolith/") + fileName;
}

void UserDefaults::setFilePath(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_path = path;
    m_values.clear();
    Plist::removeStaleSaveFiles(m_path);
    loadLocked();
}

QString UserDefaults::filePath() const
{
    QMutexLocker lock(&m_mutex);
    return m_path;
}

void UserDefaults::reload()
{
    QMutexLocker lock(&m_mutex);
    m_values.clear();
    loadLocked();
}

void UserDefaults::loadLocked()
{
    const auto parsed = Plist::readFile(m_path);
    if (parsed && parsed->typeId() == QMetaType::QVariantMap)
        m_values = parsed->toMap();
}

void UserDefaults::saveLocked()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (!Plist::writeFile(m_path, m_values, Plist::Format::Xml))
        qWarning("Fernolith: could not write the settings file %s", qPrintable(m_path));
}

std::optional<QVariant> UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return it.value();
}

std::optional<bool> UserDefaults::boolValue(const QString &key) const
{
    const auto v = object(key);
    if (!v || v->typeId() != QMetaType::Bool)
        return std::nullopt;
    return v->toBool();
}

std::optional<qint64> UserDefaults::integerValue(const QString &key) const
{
    const auto v = object(key);
    if (!v || !isInteger(*v))
        return std::nullopt;
    return v->toLongLong();
}

std::optional<double> UserDefaults::doubleValue(const QString &key) const
{
    const auto v = object(key);
    if (!v || !isNumber(*v))
        return std::nullopt;
    return v->toDouble();
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const auto v = object(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::QString)
        return v->toString();
    // The platform's text accessor also answers numbers with their text.
    if (isNumber(*v))
        return v->toString();
    return std::nullopt;
}

std::optional<QStringList> UserDefaults::stringArray(const QString &key) const
{
    const auto v = object(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::QStringList)
        return v->toStringList();
    if (v->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList out;
    for (const QVariant &item : v->toList()) {
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

std::optional<QVariantList> UserDefaults::array(const QString &key) const
{
    const auto v = object(key);
    if (!v || (v->typeId() != QMetaType::QVariantList && v->typeId() != QMetaType::QStringList))
        return std::nullopt;
    return v->toList();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    const auto v = object(key);
    if (!v || v->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v->toByteArray();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString &key) const
{
    const auto v = object(key);
    if (!v || v->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return v->toMap();
}

bool UserDefaults::boolForKey(const QString &key) const
{
    const auto v = object(key);
    if (!v)
        return false;
    if (v->typeId() == QMetaType::Bool)
        return v->toBool();
    if (isNumber(*v))
        return v->toDouble() != 0.0;
    if (v->typeId() == QMetaType::QString) {
        const QString s = v->toString().trimmed();
        if (s.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0
            || s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        return s.toLongLong() != 0;
    }
    return false;
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    const auto v = object(key);
    if (!v)
        return 0;
    if (isNumber(*v) || v->typeId() == QMetaType::Bool)
        return static_cast<qint64>(v->toDouble());
    if (v->typeId() == QMetaType::QString)
        return static_cast<qint64>(v->toString().trimmed().toDouble());
    return 0;
}

double UserDefaults::doubleForKey(const QString &key) const
{
    const auto v = object(key);
    if (!v)
        return 0.0;
    if (isNumber(*v) || v->typeId() == QMetaType::Bool)
        return v->toDouble();
    if (v->typeId() == QMetaType::QString)
        return v->toString().trimmed().toDouble();
    return 0.0;
}

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, normalised(value));
        saveLocked();
    }
    Q_EMIT valueChanged(key);
}

void UserDefaults::removeObject(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_values.remove(key) == 0)
            return;
        saveLocked();
    }
    Q_EMIT valueChanged(key);
}

void UserDefaults::clear()
{
    QMutexLocker lock(&m_mutex);
    m_values.clear();
    saveLocked();
}
