// What the dialog remembers between runs, in the user's settings file
// (QSettings, INI format: Tarnwick/tarnwick.ini under the user's
// configuration folder). Every key is paired with its default, and where
// only some texts make sense with those texts, in one table.
#pragma once

#include <QSettings>
#include <QStringList>
#include <QVariant>

enum class Setting {
  kDbPath,          // DB Path as the edit showed it
  kExportPath,      // Export Path as the edit showed it
  kDevices,         // the last devices exported, a list
  kWindowGeometry,  // QWidget::saveGeometry
  // The export choices of the dialog's boxes; their defaults give the
  // plain track file alone, as the command line's do.
  kFormats,       // list of "csv", "gpx", "geojson", "kml"
  kTimeZone,      // an IANA name; empty: the machine's zone
  kCsvPrecision,  // "compact" or "full"
  kCsvExcel,      // bool: Excel-friendly CSV
  kTrips,         // bool: trips.csv and stops.csv
  kDaily,         // bool: daily.csv
  kWorkbook,      // bool: workbook.xlsx of the run
  kFuel,          // bool: fuel.csv and the fuel columns
  // The track window's map: an MBTiles file, or a tile server's URL
  // template and the attribution its terms ask for. Empty: the built-in
  // world, and nothing is asked of any server.
  kMapFile,
  kTileUrl,
  kTileAttribution,
  // Which of them is shown: "world", "file" or "server"; empty (settings
  // written before it was kept): the file if one is set, else the server.
  kMapSource,
  // The track window's own size, its split between map and table, and the
  // map's last view ("device|x|y|zoom"; empty: fitted to the track).
  kTrackWindowGeometry,
  kTrackWindowSplit,
  kTrackWindowView,
  // Visits: the places file (empty: none chosen) and whether to write them.
  kPlacesFile,
  kVisits,
};

struct SettingEntry {
  Setting setting;
  const char* key;
  QVariant defaultValue;
  // The texts the value (each item, for a list) may be; empty: any text.
  QStringList allowed;
};

// The table, one entry per Setting in enum order.
const SettingEntry& EntryOf(Setting setting);

class CAppSettings {
 public:
  CAppSettings();

  // The stored value, or the default when none is stored, the stored one
  // cannot stand for a value of the default's type, or it is (or holds) a
  // text the entry does not allow: a file from another version or edited by
  // hand never reaches the dialog as a choice it does not know.
  QVariant Value(Setting setting) const;
  QString Text(Setting setting) const { return Value(setting).toString(); }
  QStringList List(Setting setting) const { return Value(setting).toStringList(); }
  QByteArray Bytes(Setting setting) const { return Value(setting).toByteArray(); }
  bool Flag(Setting setting) const { return Value(setting).toBool(); }

  void SetValue(Setting setting, const QVariant& value);
  // Writes to disk now; true when that worked.
  bool Sync();

 private:
  QSettings settings_;
};
