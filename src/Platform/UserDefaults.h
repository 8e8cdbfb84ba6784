#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

// The application's user-defaults store: typed values kept as one
// property-list file, written atomically after every change. A value of
// another type than the one asked for reads as absent, as on macOS.
// Safe to use from any thread; valueChanged is emitted on the thread that
// changed the value.
class UserDefaults : public QObject
{
    Q_OBJECT
public:
    static UserDefaults &standard();

    // Points the store at another file and loads it (tests, the simulated Mac).
    void setFilePath(const QString &path);
    QString filePath() const;
    // Re-reads the file, picking up changes made by another process.
    void reload();

    // The stored object itself, whatever its type.
    std::optional<QVariant> object(const QString &key) const;
    bool contains(const QString &key) const { return object(key).has_value(); }

    // Typed reads: absent or another type gives nothing.
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<qint64> integerValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<QStringList> stringArray(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;

    // The plain accessors of the platform: an absent key gives false / 0 / 0.0;
    // numbers and the texts "YES"/"true"/"1" convert as the platform does.
    bool boolForKey(const QString &key) const;
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;

    void setValue(const QString &key, const QVariant &value);
    void setBool(const QString &key, bool value) { setValue(key, QVariant(value)); }
    void setInteger(const QString &key, qint64 value) { setValue(key, QVariant(value)); }
    void setDouble(const QString &key, double value) { setValue(key, QVariant(value)); }
    void setString(const QString &key, const QString &value) { setValue(key, QVariant(value)); }
    void setStringArray(const QString &key, const QStringList &value) { setValue(key, QVariant(value)); }
    void setData(const QString &key, const QByteArray &value) { setValue(key, QVariant(value)); }
    void removeObject(const QString &key);
    // Removes every key (tests).
    void clear();

    static QString defaultFilePath();

Q_SIGNALS:
    void valueChanged(const QString &key);

private:
    explicit UserDefaults(QObject *parent = nullptr);
    void loadLocked();
    void saveLocked();

    mutable QMutex m_mutex;
    QString m_path;
    QVariantMap m_values;
};
