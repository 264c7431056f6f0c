// The remembered settings: one table of keys and defaults, values that come
// back through the file, and damaged values that fall back to the default.
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/appsettings.h"

namespace {

// Kept by hand, since C++ cannot walk an enum: a setting left out here is skipped by both tests
// that loop over the list.
constexpr Setting kAll[] = {Setting::kDbPath,
                            Setting::kExportPath,
                            Setting::kDevices,
                            Setting::kWindowGeometry,
                            Setting::kFormats,
                            Setting::kTimeZone,
                            Setting::kCsvPrecision,
                            Setting::kCsvExcel,
                            Setting::kTrips,
                            Setting::kDaily,
                            Setting::kFuel,
                            Setting::kMapFile,
                            Setting::kTileUrl,
                            Setting::kTileAttribution,
                            Setting::kMapSource,
                            Setting::kTrackWindowGeometry,
                            Setting::kTrackWindowSplit,
                            Setting::kTrackWindowView};

}  // namespace

class TestAppSettings : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so that init can swap in a fresh directory; the old one is deleted with its
  // files when it is replaced.
  std::unique_ptr<QTemporaryDir> m_dir;
  // Has to match the organisation and application names CAppSettings uses, from which QSettings
  // builds the path. Otherwise the damaged files would be written where nothing reads them.
  QString File() const { return m_dir->filePath("Tarnwick/tarnwick.ini"); }
  // QFile does not create folders, so the folder is made first. The file is closed on return,
  // which puts the bytes on disk before a test builds its CAppSettings.
  bool WriteFile(const QByteArray& text) {
    QDir().mkpath(m_dir->filePath("Tarnwick"));
    QFile file(File());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
  }

 private slots:
  // Qt Test calls this before each test function and again before each data row, so no test sees a
  // file left by another.
  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Affects only QSettings objects made later, so a CAppSettings has to be built after this
    // point to stay out of the user's real settings.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir->path());
  }

  void tableHasOneEntryPerSetting() {
    QSet<QString> keys;
    for (Setting setting : kAll) {
      const SettingEntry& entry = EntryOf(setting);
      // Catches a lookup that hands back another setting's entry.
      QVERIFY(entry.setting == setting);
      QVERIFY(entry.defaultValue.isValid());
      // A default the entry refused would be replaced by itself.
      const QStringList values = entry.defaultValue.toStringList();
      // A single text turns into a list of one here, so the same loop checks text and list
      // defaults. An empty allowed list accepts any value.
      for (const QString& value : values) {
        QVERIFY2(entry.allowed.isEmpty() || entry.allowed.contains(value), entry.key);
      }
      keys.insert(QString::fromLatin1(entry.key));
    }
    // The set drops repeats: if two of the 18 settings shared a key, it would hold 17 and the test
    // would fail.
    QCOMPARE(keys.size(), int(std::size(kAll)));
  }

  void defaultsWhenNothingIsStored() {
    const CAppSettings settings;
    for (Setting setting : kAll) QCOMPARE(settings.Value(setting), EntryOf(setting).defaultValue);
    // The defaults of the export choices give today's track file.
    QCOMPARE(settings.List(Setting::kFormats), QStringList({"csv"}));
    // Written out as literals because the loop above compares with the table itself and would go
    // along with a changed default.
    QCOMPARE(settings.Text(Setting::kCsvPrecision), QString("compact"));
    QCOMPARE(settings.Flag(Setting::kCsvExcel), false);
    QVERIFY(settings.Text(Setting::kTimeZone).isEmpty());
    QVERIFY(!QFile::exists(File()));  // reading writes nothing
  }

  void valuesComeBackThroughTheFile() {
    // The length is given because the zero byte would otherwise end the array after four bytes. It
    // also checks that binary data survives a text file.
    const QByteArray geometry("\x01\xd9\xd0\xcb\x00\x03", 6);
    {
      // The block destroys the writing object before the reading one is built, so the values
      // cannot come from the writer's own members.
      CAppSettings settings;
      // In an INI file a bare comma separates list items, so this path comes back whole only if it
      // is quoted or escaped on writing. The row "list where text belongs" shows the bare form.
      settings.SetValue(Setting::kDbPath, "/srv/store, with a comma");
      settings.SetValue(Setting::kExportPath, QString::fromUtf8("/srv/导出"));
      settings.SetValue(Setting::kDevices, QStringList{"A1"});
      settings.SetValue(Setting::kWindowGeometry, geometry);
      settings.SetValue(Setting::kFormats, QStringList{"csv", "gpx", "kml"});
      settings.SetValue(Setting::kTimeZone, "Europe/Berlin");
      settings.SetValue(Setting::kCsvPrecision, "full");
      settings.SetValue(Setting::kCsvExcel, true);
      QVERIFY(settings.Sync());
    }
    QVERIFY(QFile::exists(File()));
    const CAppSettings settings;
    QCOMPARE(settings.Text(Setting::kDbPath), QString("/srv/store, with a comma"));
    QCOMPARE(settings.Text(Setting::kExportPath), QString::fromUtf8("/srv/导出"));
    QCOMPARE(settings.List(Setting::kDevices), QStringList({"A1"}));  // a list of one stays a list
    QCOMPARE(settings.Bytes(Setting::kWindowGeometry), geometry);
    QCOMPARE(settings.List(Setting::kFormats), QStringList({"csv", "gpx", "kml"}));
    QCOMPARE(settings.Text(Setting::kTimeZone), QString("Europe/Berlin"));
    QCOMPARE(settings.Text(Setting::kCsvPrecision), QString("full"));
    QCOMPARE(settings.Flag(Setting::kCsvExcel), true);
  }

  // Each row is one file's content, the setting to read from it and the value expected. The
  // setting travels as an int, which needs no metatype declaration for the enum, and the test
  // casts it back.
  void damagedValuesFallBack_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("setting");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("flag true") << QByteArray("[export]\ncsvExcel=true\n") << int(Setting::kCsvExcel)
                               << QVariant(true);
    QTest::newRow("flag 1") << QByteArray("[export]\ncsvExcel=1\n") << int(Setting::kCsvExcel)
                            << QVariant(true);
    QTest::newRow("flag nonsense")
        << QByteArray("[export]\ncsvExcel=maybe\n") << int(Setting::kCsvExcel) << QVariant(false);
    // QSettings reads the bare comma as a list of two. The text setting refuses it instead of
    // joining the parts or taking the first.
    QTest::newRow("list where text belongs")
        << QByteArray("[paths]\ndbPath=a, b\n") << int(Setting::kDbPath) << QVariant(QString());
    // Without a comma QSettings gives a plain text, which a list setting has to accept as a list
    // of one.
    QTest::newRow("one device typed by hand")
        << QByteArray("[export]\ndevices=A1\n") << int(Setting::kDevices)
        << QVariant(QStringList{"A1"});
    QTest::newRow("devices by hand") << QByteArray("[export]\ndevices=A1, B7\n")
                                     << int(Setting::kDevices) << QVariant(QStringList{"A1", "B7"});
    // Texts from a fixed set: anything else, an item of a list included,
    // gives the default.
    QTest::newRow("precision full") << QByteArray("[export]\ncsvPrecision=full\n")
                                    << int(Setting::kCsvPrecision) << QVariant(QString("full"));
    QTest::newRow("precision spec, a value no more")
        << QByteArray("[export]\ncsvPrecision=spec\n") << int(Setting::kCsvPrecision)
        << QVariant(QString("compact"));
    // Allowed texts are matched with their case, so FULL is not full.
    QTest::newRow("precision in capitals")
        << QByteArray("[export]\ncsvPrecision=FULL\n") << int(Setting::kCsvPrecision)
        << QVariant(QString("compact"));
    // Both items would be allowed alone, so it is the list form that is refused here.
    QTest::newRow("precision a list")
        << QByteArray("[export]\ncsvPrecision=full, full\n") << int(Setting::kCsvPrecision)
        << QVariant(QString("compact"));
    QTest::newRow("formats known")
        << QByteArray("[export]\nformats=csv, geojson\n") << int(Setting::kFormats)
        << QVariant(QStringList{"csv", "geojson"});
    QTest::newRow("one format typed by hand")
        << QByteArray("[export]\nformats=kml\n") << int(Setting::kFormats)
        << QVariant(QStringList{"kml"});
    // One unknown item refuses the whole list: the result is the default, not the known rest, so
    // gpx goes as well.
    QTest::newRow("an unknown format among known ones")
        << QByteArray("[export]\nformats=csv, gpx, shp\n") << int(Setting::kFormats)
        << QVariant(QStringList{"csv"});
    // This setting has no fixed set, so a zone name is kept without a check that such a zone
    // exists.
    QTest::newRow("a zone is any text")
        << QByteArray("[export]\ntimeZone=Mars/Olympus_Mons\n") << int(Setting::kTimeZone)
        << QVariant(QString("Mars/Olympus_Mons"));
    // The length is needed here too: the content starts with a zero byte and would otherwise be
    // empty.
    QTest::newRow("not an INI file") << QByteArray("\x00\xff\xfe garbage", 12)
                                     << int(Setting::kFormats) << QVariant(QStringList{"csv"});
  }

  void damagedValuesFallBack() {
    QFETCH(QByteArray, ini);
    QFETCH(int, setting);
    QFETCH(QVariant, expected);
    // The file has to be in place before CAppSettings is built. A failed write ends the test here,
    // as a missing file would also give defaults and let many rows pass for the wrong reason.
    QVERIFY(WriteFile(ini));
    const CAppSettings settings;
    QCOMPARE(settings.Value(static_cast<Setting>(setting)), expected);
  }
};

// Runs under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestAppSettings)
#include "test_appsettings.moc"
