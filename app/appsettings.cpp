/*
 * Keeps the remembered choices in QSettings and checks them against one table on the way out.
 * Value finds a setting's entry by its enum value, converts what is stored to the type of the
 * entry's default and falls back to that default when the conversion or the allowed texts refuse
 * it. SetValue stores what it is given unchecked, so an unsuitable value shows up as the default
 * at the next read.
 */
#include "app/appsettings.h"

#include <QStringList>
#include <algorithm>
#include <array>

namespace {

// Built on first use and indexed by the enum value, so a new Setting needs its entry at the same
// place and the array size raised. The default's type matters as much as its value: it is the type
// Value converts to, so a flag needs false here and a list QStringList().
const std::array<SettingEntry, 21>& Entries() {
  static const std::array<SettingEntry, 21> kEntries = {{
      {Setting::kDbPath, "paths/dbPath", QString(), {}},
      {Setting::kExportPath, "paths/exportPath", QString(), {}},
      {Setting::kDevices, "export/devices", QStringList(), {}},
      {Setting::kWindowGeometry, "window/geometry", QByteArray(), {}},
      {Setting::kFormats,
       "export/formats",
       QStringList{QStringLiteral("csv")},
       {QStringLiteral("csv"), QStringLiteral("gpx"), QStringLiteral("geojson"),
        QStringLiteral("kml")}},
      // Which names exist is the zone list's to say; the dialog checks it.
      {Setting::kTimeZone, "export/timeZone", QString(), {}},
      {Setting::kCsvPrecision,
       "export/csvPrecision",
       QStringLiteral("compact"),
       {QStringLiteral("compact"), QStringLiteral("full")}},
      {Setting::kCsvExcel, "export/csvExcel", false, {}},
      {Setting::kTrips, "export/trips", false, {}},
      {Setting::kDaily, "export/daily", false, {}},
      {Setting::kWorkbook, "export/workbook", false, {}},
      {Setting::kFuel, "export/fuel", false, {}},
      {Setting::kMapFile, "map/file", QString(), {}},
      {Setting::kTileUrl, "map/tileUrl", QString(), {}},
      {Setting::kTileAttribution, "map/tileAttribution", QString(), {}},
      {Setting::kMapSource,
       "map/source",
       QString(),
       {QString(), QStringLiteral("world"), QStringLiteral("file"), QStringLiteral("server")}},
      {Setting::kTrackWindowGeometry, "trackWindow/geometry", QByteArray(), {}},
      {Setting::kTrackWindowSplit, "trackWindow/split", QByteArray(), {}},
      {Setting::kTrackWindowView, "trackWindow/view", QString(), {}},
      {Setting::kPlacesFile, "export/placesFile", QString(), {}},
      {Setting::kVisits, "export/visits", false, {}},
  }};
  return kEntries;
}

// A list passes when each item is allowed, so one unknown format sends the whole list back to the
// default. An empty list passes: it has no item to fail.
bool IsAllowed(const SettingEntry& entry, const QVariant& value) {
  if (entry.allowed.isEmpty()) return true;
  if (value.metaType().id() == QMetaType::QStringList) {
    const QStringList items = value.toStringList();
    return std::all_of(items.begin(), items.end(),
                       [&](const QString& item) { return entry.allowed.contains(item); });
  }
  return entry.allowed.contains(value.toString());
}

}  // namespace

const SettingEntry& EntryOf(Setting setting) {
  return Entries()[static_cast<std::size_t>(setting)];
}

CAppSettings::CAppSettings()
    : settings_(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tarnwick"),
                QStringLiteral("tarnwick")) {}

QVariant CAppSettings::Value(Setting setting) const {
  const SettingEntry& entry = EntryOf(setting);
  const QVariant stored = settings_.value(QLatin1String(entry.key));
  if (!stored.isValid()) return entry.defaultValue;
  const QMetaType type = entry.defaultValue.metaType();
  // An INI file stores every scalar as text, so text must convert; a value
  // that does not (a list where a flag belongs) is left for the default.
  QVariant converted = stored;
  if (stored.metaType() != type) {
    // Qt's own conversion makes true of nearly any text, so flags are read by hand: "yes" gives
    // the default, not true.
    if (type.id() == QMetaType::Bool) {
      const QString text = stored.toString().trimmed().toLower();
      if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
      if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
      return entry.defaultValue;
    }
    // QSettings reads an INI value with unquoted commas as a list, which stands for no single
    // text.
    if (stored.metaType().id() == QMetaType::QStringList && type.id() != QMetaType::QStringList) {
      return entry.defaultValue;
    }
    // The other way round works: a list of one comes back from the INI file as plain text, and
    // "gpx" converts to a list holding it.
    if (!converted.convert(type)) return entry.defaultValue;
  }
  return IsAllowed(entry, converted) ? converted : entry.defaultValue;
}

void CAppSettings::SetValue(Setting setting, const QVariant& value) {
  settings_.setValue(QLatin1String(EntryOf(setting).key), value);
}

bool CAppSettings::Sync() {
  settings_.sync();
  // sync() returns nothing, so the outcome is read from status(), which also holds an error met
  // earlier.
  return settings_.status() == QSettings::NoError;
}
