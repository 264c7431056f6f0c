// Playback driven by a clock the test moves (no real waiting): the
// controls found by their accessible names, the marker on the fix of the
// time reached, the strip's cursor with it, the map following, a gap
// jumped, the readout, the slider and the keyboard.
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

#include "app/playbackbar.h"
#include "app/trackview.h"
#include "app/trackwindow.h"

namespace {

constexpr std::int64_t kT0 = 1582614932;  // 2020-02-25 07:15:32

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString Clock(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString("yyyy-MM-dd hh:mm:ss");
}

template <typename T>
T* Named(QWidget& window, const QString& name) {
  for (T* widget : window.findChildren<T*>()) {
    if (widget->accessibleName() == name) return widget;
  }
  return nullptr;
}

}  // namespace

class TestPlayback : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir settingsDir_;

 private slots:
  void initTestCase() {
    QVERIFY(settingsDir_.isValid());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(settingsDir_.filePath("cache")));
  }
  void playsAtTheChosenSpeedOnAFakeClock();
};

void TestPlayback::playsAtTheChosenSpeedOnAFakeClock() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // East along 22.3 N, a fix every 10 s for an hour at 18 km/h (0.0005
  // degrees of longitude, 51.44 m, a fix); two hours with no fix; half an
  // hour more, parked.
  QByteArray track = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
  int no = 1;
  auto add = [&](std::int64_t t, double lng, int kmh) {
    track += QByteArray::number(no++) + ",A1," + Clock(kT0 + t).toLatin1() + ",22.3," +
             QByteArray::number(lng, 'f', 4) + "," + QByteArray::number(kmh) + ",1,1,0\r\n";
  };
  for (int i = 0; i <= 360; ++i) add(10 * i, 114.0 + 0.0005 * i, 18);
  for (int i = 0; i <= 180; ++i) add(10800 + 10 * i, 114.2, 0);
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"), track));
  QVERIFY(WriteFile(dir.filePath("trips.csv"),
                    "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,"
                    "distanceGpsKm,distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,"
                    "clipped\r\nA1,1," +
                        Clock(kT0).toLatin1() + "," + Clock(kT0 + 3600).toLatin1() +
                        ",3600,22.3,114,22.3,114.18,18.5,18,18,18,361,0,0\r\n"));

  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  std::int64_t now = 5000;
  window.PlaybackBar()->SetClock([&] { return now; });
  window.SetSources({{"A1", dir.filePath("gps_A1.csv")}});
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTRY_VERIFY(!window.IsReading());
  CTrackView& view = *window.View();
  CPlaybackBar& bar = *window.PlaybackBar();

  auto* play = Named<QPushButton>(window, "Play");
  auto* speed = Named<QComboBox>(window, "Playback speed");
  auto* slider = Named<QSlider>(window, "Playback time");
  QVERIFY(play != nullptr && speed != nullptr && slider != nullptr);
  speed->setCurrentIndex(speed->findText(QString("60\u00d7")));
  QCOMPARE(bar.Playback().Speed(), 60.0);
  // Close in, so that the vehicle soon leaves the middle of the map.
  view.SetView(mercator::Point(22.3, 114.0), 16);
  play->click();
  QCOMPARE(play->accessibleName(), QString("Pause"));

  // Ten seconds at 60 times: ten minutes on, fix 60.
  now += 10000;
  bar.Advance();
  QCOMPARE(bar.Playback().Time(), double(kT0 + 600));
  QCOMPARE(bar.Playback().FixIndex(), std::size_t(60));
  QCOMPARE(view.StripCursorTime(), std::optional<std::int64_t>(kT0 + 600));
  const std::optional<QPointF> marker = view.PlaybackPixel();
  const std::optional<QPointF> fix60 = view.Project(22.3, 114.03);
  QVERIFY(marker && fix60);
  QVERIFY2(std::hypot(marker->x() - fix60->x(), marker->y() - fix60->y()) < 0.01,
           qPrintable(QString("%1 %2 / %3 %4")
                          .arg(marker->x())
                          .arg(marker->y())
                          .arg(fix60->x())
                          .arg(fix60->y())));
  // The map followed: the vehicle is in the middle half of it.
  const QRectF map = view.MapArea();
  QVERIFY(map.adjusted(map.width() / 4 - 1, map.height() / 4 - 1, 1 - map.width() / 4,
                       1 - map.height() / 4)
              .contains(*marker));
  QVERIFY(!view.FollowsTrack());
  // 60 fixes of 51.44 m: 3.1 km.
  QCOMPARE(bar.Readout(), QString("3.1 km, 2020-02-25 07:25:32, 18 km/h, Trip 1"));

  // Half a second: 30 s on, between fixes 60 and 63, drawn between them.
  now += 500;
  bar.Advance();
  QCOMPARE(bar.Playback().Time(), double(kT0 + 630));
  QCOMPARE(bar.Playback().FixIndex(), std::size_t(63));

  // On to the last fix before the gap, which shows; the next frame jumps.
  now += 60000;
  bar.Advance();
  QCOMPARE(bar.Playback().Time(), double(kT0 + 3600));
  now += 33;
  bar.Advance();
  QCOMPARE(bar.Playback().Time(), double(kT0 + 10800));
  QVERIFY2(bar.Readout().endsWith("(skipped a gap of 2:00)"), qPrintable(bar.Readout()));
  QVERIFY(view.Project(22.3, 114.2));

  // Pause: the clock moves, the playback does not.
  play->click();
  QCOMPARE(play->accessibleName(), QString("Play"));
  now += 10000;
  bar.Advance();
  QCOMPARE(bar.Playback().Time(), double(kT0 + 10800));

  // The slider: half an hour in, fix 180.
  slider->setValue(1800);
  QCOMPARE(bar.Playback().Time(), double(kT0 + 1800));
  QCOMPARE(bar.Playback().FixIndex(), std::size_t(180));
  QCOMPARE(view.StripCursorTime(), std::optional<std::int64_t>(kT0 + 1800));

  // From the keyboard: ] is faster, Space plays. At 100 times, frames of
  // 5 s go 500 s on: 2300, 2800, 3300, then the fix before the gap (3600),
  // the jump (10800), 11300, 11800, 12300 and the end (12600), where it
  // stops.
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_BracketRight);
  QCOMPARE(bar.Playback().Speed(), 100.0);
  QTest::keyClick(&view, Qt::Key_Space);
  QCOMPARE(play->accessibleName(), QString("Pause"));
  const double expected[] = {2300, 2800, 3300, 3600, 10800, 11300, 11800, 12300, 12600};
  for (double t : expected) {
    QVERIFY(bar.Playback().Playing());
    now += 5000;
    bar.Advance();
    QCOMPARE(bar.Playback().Time(), double(kT0) + t);
  }
  QCOMPARE(bar.Playback().Time(), double(kT0 + 12600));
  QVERIFY(!bar.Playback().Playing());
  QCOMPARE(play->accessibleName(), QString("Play"));
}

QTEST_MAIN(TestPlayback)
#include "test_playback.moc"
