// The track picture, rendered offscreen into images: markers where the
// first and last fix project, colours by speed, breaks at gaps and at
// positions that cannot be drawn, a projection that keeps distances; and the
// window that reads track files for it.
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

#include "app/trackview.h"
#include "app/trackwindow.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kT0 = 1582614932;  // 2020-02-25 07:15:32

TrackFix Fix(std::int64_t t, double lat, double lng, double kmh) {
  TrackFix fix;
  fix.time = kT0 + t;
  fix.lat = lat;
  fix.lng = lng;
  fix.speedKmh = kmh;
  return fix;
}

QImage Render(CTrackView& view, QSize size = QSize(480, 420), qreal scale = 1) {
  view.resize(size);
  QImage image(size * scale, QImage::Format_ARGB32);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::magenta);
  view.render(&image);
  return image;
}

QColor At(const QImage& image, QPointF point) {
  return image.pixelColor((point * image.devicePixelRatio()).toPoint());
}

int Distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// The middle of the map's pixels of exactly this colour, in widget
// coordinates. (Outside the map, text edges take every shade of grey.)
std::optional<QPointF> Centroid(const QImage& image, const QColor& colour, const QRectF& map) {
  double x = 0, y = 0;
  int count = 0;
  const QRect area =
      QRectF(map.topLeft() * image.devicePixelRatio(), map.size() * image.devicePixelRatio())
          .toRect();
  for (int row = area.top(); row <= area.bottom(); ++row) {
    for (int col = area.left(); col <= area.right(); ++col) {
      if (image.pixelColor(col, row).rgb() == colour.rgb()) {
        x += col + 0.5;
        y += row + 0.5;
        ++count;
      }
    }
  }
  if (count == 0) return std::nullopt;
  return QPointF(x, y) / count / image.devicePixelRatio();
}

double Length(QPointF p) { return std::hypot(p.x(), p.y()); }

// Pixels of the column at x, inside rect, whose colour is near colour.
int PixelsNear(const QImage& image, double x, const QRectF& rect, const QColor& colour) {
  int count = 0;
  const double scale = image.devicePixelRatio();
  const int col = int(x * scale);
  for (int row = int(rect.top() * scale) + 1; row < int(rect.bottom() * scale) - 1; ++row) {
    if (Distance(image.pixelColor(col, row), colour) < 40) ++count;
  }
  return count;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TestTrackView : public QObject {
  Q_OBJECT

 private slots:
  void markersSitOnTheFirstAndLastFix_data();
  void markersSitOnTheFirstAndLastFix();
  void fastAndSlowAreColouredApart();
  void gapsBreakTheLine_data();
  void gapsBreakTheLine();
  void undrawablePositionsAreLeftOut_data();
  void undrawablePositionsAreLeftOut();
  void trackAcrossTheDateLineStaysTogether();
  void emptyAndSingleFixTracks();
  void speedColours();
  void scaleLengths_data();
  void scaleLengths();
  void speedStripZoomsAndBrushes();
  void pointerPositionAndMeasuredDistance();
  void windowChoosesBetweenDevices();
};

void TestTrackView::markersSitOnTheFirstAndLastFix_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<qreal>("scale");
  QTest::newRow("22.5 N") << 22.5 << qreal(1);
  QTest::newRow("60 N") << 60.0 << qreal(1);
  QTest::newRow("33.9 S, 200 %") << -33.9 << qreal(2);
}

void TestTrackView::markersSitOnTheFirstAndLastFix() {
  QFETCH(double, lat);
  QFETCH(qreal, scale);
  // East for 0.03 degrees, then north for 0.02: an L from its south-west
  // corner to its north-east corner.
  const double lng = 114.0;
  std::vector<TrackFix> track;
  for (int i = 0; i <= 10; ++i) track.push_back(Fix(60 * i, lat, lng + 0.003 * i, 40));
  for (int i = 1; i <= 10; ++i) track.push_back(Fix(600 + 60 * i, lat + 0.002 * i, lng + 0.03, 40));
  CTrackView view;
  view.SetTrack(track);
  const QImage image = Render(view, QSize(480, 420), scale);

  const std::optional<QPointF> first = view.Project(track.front().lat, track.front().lng);
  const std::optional<QPointF> corner = view.Project(lat, lng + 0.03);
  const std::optional<QPointF> last = view.Project(track.back().lat, track.back().lng);
  QVERIFY(first && corner && last);
  const std::optional<QPointF> start = Centroid(image, CTrackView::StartColour(), view.MapArea());
  const std::optional<QPointF> end = Centroid(image, CTrackView::EndColour(), view.MapArea());
  QVERIFY(start && end);
  QVERIFY2(Length(*start - *first) <= 1.0, qPrintable(QString("start %1,%2 fix %3,%4")
                                                          .arg(start->x())
                                                          .arg(start->y())
                                                          .arg(first->x())
                                                          .arg(first->y())));
  QVERIFY2(Length(*end - *last) <= 1.0, qPrintable(QString("end %1,%2 fix %3,%4")
                                                       .arg(end->x())
                                                       .arg(end->y())
                                                       .arg(last->x())
                                                       .arg(last->y())));

  // East is right, north is up, and a degree of longitude is cos(latitude)
  // of a degree of latitude, so the two legs keep their true proportion.
  const QPointF eastLeg = *corner - *first;
  const QPointF northLeg = *last - *corner;
  QVERIFY(eastLeg.x() > 0 && std::abs(eastLeg.y()) < 1e-6);
  QVERIFY(northLeg.y() < 0 && std::abs(northLeg.x()) < 1e-6);
  const double expected = 0.03 * std::cos(lat * kPi / 180) / 0.02;
  QVERIFY2(std::abs(eastLeg.x() / -northLeg.y() - expected) < 0.01 * expected,
           qPrintable(QString::number(eastLeg.x() / -northLeg.y())));
  // The route fills the map one way and is centred the other.
  const QRectF map = view.MapArea();
  QVERIFY(map.contains(*first) && map.contains(*last));
  const QPointF middle = (*first + *last) / 2;
  QVERIFY(Length(middle - map.center()) < 1.0);
  QVERIFY(eastLeg.x() > 0.8 * map.width() || -northLeg.y() > 0.8 * map.height());
  // The speed strip lies below the map.
  QVERIFY(view.SpeedStripArea().top() > map.bottom());
}

void TestTrackView::fastAndSlowAreColouredApart() {
  // West to east: a slow kilometre, then a fast one.
  const double lat = 22.5;
  const std::vector<TrackFix> track = {Fix(0, lat, 114.00, 10), Fix(60, lat, 114.01, 10),
                                       Fix(120, lat, 114.02, 110), Fix(180, lat, 114.03, 110)};
  CTrackView view;
  view.SetTrack(track);
  const QImage image = Render(view);
  const QPointF slow = (*view.Project(lat, 114.00) + *view.Project(lat, 114.01)) / 2;
  const QPointF fast = (*view.Project(lat, 114.02) + *view.Project(lat, 114.03)) / 2;
  const QColor slowColour = CTrackView::SpeedColour(10);
  const QColor fastColour = CTrackView::SpeedColour(110);
  QVERIFY(Distance(slowColour, fastColour) > 150);
  const QColor slowPixel = At(image, slow);
  const QColor fastPixel = At(image, fast);
  QVERIFY2(Distance(slowPixel, slowColour) < 30, qPrintable(slowPixel.name()));
  QVERIFY2(Distance(fastPixel, fastColour) < 30, qPrintable(fastPixel.name()));
}

void TestTrackView::gapsBreakTheLine_data() {
  QTest::addColumn<double>("gapMinutes");  // the threshold
  QTest::addColumn<bool>("broken");
  // The fixes around the hole are 30 minutes apart.
  QTest::newRow("10 minutes: broken") << 10.0 << true;
  QTest::newRow("29 minutes: broken") << 29.0 << true;
  QTest::newRow("30 minutes: joined") << 30.0 << false;
  QTest::newRow("60 minutes: joined") << 60.0 << false;
}

void TestTrackView::gapsBreakTheLine() {
  QFETCH(double, gapMinutes);
  QFETCH(bool, broken);
  const double lat = 48.1;
  std::vector<TrackFix> track;
  for (int i = 0; i < 4; ++i) track.push_back(Fix(60 * i, lat, 11.50 + 0.01 * i, 50));
  for (int i = 0; i < 4; ++i) track.push_back(Fix(180 + 1800 + 60 * i, lat, 11.54 + 0.01 * i, 50));
  CTrackView view;
  view.SetGapMinutes(gapMinutes);
  view.SetTrack(track);
  const QImage image = Render(view);
  const QColor line = CTrackView::SpeedColour(50);

  QCOMPARE(view.PieceCount(), broken ? 2 : 1);
  // Between the last fix before the hole and the first after it.
  const QPointF across = (*view.Project(lat, 11.53) + *view.Project(lat, 11.54)) / 2;
  const QPointF before = (*view.Project(lat, 11.51) + *view.Project(lat, 11.52)) / 2;
  QVERIFY2(Distance(At(image, before), line) < 30, qPrintable(At(image, before).name()));
  QCOMPARE(Distance(At(image, across), line) < 30, !broken);

  // The speed strip breaks at the same place: nothing of the line's colour
  // in the column half-way through the hole (fixes from 0 to 2160 s, the
  // hole from 180 to 1980 s).
  const QRectF plot = view.SpeedStripPlot();
  const QRectF strip = view.SpeedStripArea();
  auto timeX = [&](double seconds) { return plot.left() + plot.width() * seconds / 2160; };
  QVERIFY(PixelsNear(image, timeX(90), strip, line) > 0);
  QVERIFY(PixelsNear(image, timeX(2070), strip, line) > 0);
  QCOMPARE(PixelsNear(image, timeX(1080), strip, line) > 0, !broken);
}

void TestTrackView::undrawablePositionsAreLeftOut_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lng");
  QTest::newRow("no fix (0/0)") << 0.0 << 0.0;
  QTest::newRow("latitude 95") << 95.0 << 114.02;
  QTest::newRow("longitude 200") << 22.5 << 200.0;
}

void TestTrackView::undrawablePositionsAreLeftOut() {
  QFETCH(double, lat);
  QFETCH(double, lng);
  const std::vector<TrackFix> clean = {Fix(0, 22.5, 114.00, 30), Fix(60, 22.5, 114.01, 30),
                                       Fix(180, 22.5, 114.03, 30), Fix(240, 22.5, 114.04, 30)};
  std::vector<TrackFix> dirty = clean;
  dirty.insert(dirty.begin() + 2, Fix(120, lat, lng, 30));

  CTrackView reference;
  reference.SetTrack(clean);
  Render(reference);
  CTrackView view;
  view.SetTrack(dirty);
  const QImage image = Render(view);

  QVERIFY(!view.Project(lat, lng));
  QCOMPARE(view.PieceCount(), 2);
  // The bad fix neither stretches the map nor moves the route.
  QCOMPARE(*view.Project(22.5, 114.0), *reference.Project(22.5, 114.0));
  QCOMPARE(*view.Project(22.5, 114.04), *reference.Project(22.5, 114.04));
  const std::optional<QPointF> start = Centroid(image, CTrackView::StartColour(), view.MapArea());
  QVERIFY(start && Length(*start - *view.Project(22.5, 114.0)) <= 1.0);
}

void TestTrackView::trackAcrossTheDateLineStaysTogether() {
  // Eastwards across 180 degrees: as wide as a track of 0.04 degrees
  // anywhere else, not the width of the world.
  const std::vector<TrackFix> across = {Fix(0, -17.0, 179.98, 30), Fix(60, -17.0, 179.99, 30),
                                        Fix(120, -17.0, -179.99, 30), Fix(180, -17.0, -179.98, 30)};
  const std::vector<TrackFix> elsewhere = {Fix(0, -17.0, 10.00, 30), Fix(60, -17.0, 10.01, 30),
                                           Fix(120, -17.0, 10.03, 30), Fix(180, -17.0, 10.04, 30)};
  CTrackView view, reference;
  view.SetTrack(across);
  reference.SetTrack(elsewhere);
  Render(view);
  Render(reference);
  const QPointF west = *view.Project(-17.0, 179.98);
  const QPointF east = *view.Project(-17.0, -179.98);
  QVERIFY(east.x() > west.x());
  QVERIFY(std::abs((east - west).x() -
                   (*reference.Project(-17.0, 10.04) - *reference.Project(-17.0, 10.0)).x()) < 1);
  QCOMPARE(view.PieceCount(), 1);
}

void TestTrackView::emptyAndSingleFixTracks() {
  CTrackView view;
  QImage image = Render(view);
  QCOMPARE(view.PieceCount(), 0);
  QVERIFY(!view.Project(22.5, 114.0));
  QVERIFY(!Centroid(image, CTrackView::StartColour(), view.MapArea()));

  // One fix: a piece of its own, marked as the start, with no end marker
  // to hide it.
  view.SetTrack({Fix(0, 22.5, 114.0, 0)});
  image = Render(view);
  QCOMPARE(view.PieceCount(), 1);
  const std::optional<QPointF> at = view.Project(22.5, 114.0);
  QVERIFY(at);
  QVERIFY(Length(*at - view.MapArea().center()) < 1.0);
  QCOMPARE(At(image, *at).rgb(), CTrackView::StartColour().rgb());
  QVERIFY(!Centroid(image, CTrackView::EndColour(), view.MapArea()));

  // A track with no drawable position still shows its speeds.
  view.SetTrack({Fix(0, 0, 0, 50), Fix(60, 0, 0, 50)});
  image = Render(view);
  QCOMPARE(view.PieceCount(), 0);
  QVERIFY(!view.SpeedStripArea().isEmpty());
  QVERIFY(PixelsNear(image, view.SpeedStripArea().center().x(), view.SpeedStripArea(),
                     CTrackView::SpeedColour(50)) > 0);
}

void TestTrackView::speedColours() {
  // Clamped at both ends of the legend; a NaN speed is no speed.
  QCOMPARE(CTrackView::SpeedColour(-5), CTrackView::SpeedColour(0));
  QCOMPARE(CTrackView::SpeedColour(std::nan("")), CTrackView::SpeedColour(0));
  QCOMPARE(CTrackView::SpeedColour(500), CTrackView::SpeedColour(CTrackView::kLegendMaxKmh));
  QCOMPARE(CTrackView::SpeedClass(500), CTrackView::SpeedClass(CTrackView::kLegendMaxKmh));
  QCOMPARE(CTrackView::SpeedClass(-1), 0);
  // Neighbouring speeds look alike, distant ones do not.
  QVERIFY(Distance(CTrackView::SpeedColour(60), CTrackView::SpeedColour(61)) < 20);
  for (double kmh : {0.0, 30.0, 60.0, 90.0}) {
    QVERIFY2(Distance(CTrackView::SpeedColour(kmh), CTrackView::SpeedColour(kmh + 30)) > 60,
             qPrintable(QString::number(kmh)));
  }
  // The markers cannot be mistaken for the line.
  for (double kmh = 0; kmh <= CTrackView::kLegendMaxKmh; kmh += 1) {
    QVERIFY(Distance(CTrackView::SpeedColour(kmh), CTrackView::StartColour()) > 40);
    QVERIFY(Distance(CTrackView::SpeedColour(kmh), CTrackView::EndColour()) > 40);
  }
}

void TestTrackView::scaleLengths_data() {
  QTest::addColumn<double>("max");
  QTest::addColumn<double>("length");
  QTest::addColumn<QString>("label");
  QTest::newRow("under a metre") << 0.3 << 1.0 << "1 m";
  QTest::newRow("1") << 1.0 << 1.0 << "1 m";
  QTest::newRow("1.99") << 1.99 << 1.0 << "1 m";
  QTest::newRow("2") << 2.0 << 2.0 << "2 m";
  QTest::newRow("4.99") << 4.99 << 2.0 << "2 m";
  QTest::newRow("5") << 5.0 << 5.0 << "5 m";
  QTest::newRow("9.99") << 9.99 << 5.0 << "5 m";
  QTest::newRow("10") << 10.0 << 10.0 << "10 m";
  QTest::newRow("999") << 999.0 << 500.0 << "500 m";
  QTest::newRow("1000") << 1000.0 << 1000.0 << "1 km";
  QTest::newRow("2500") << 2500.0 << 2000.0 << "2 km";
  QTest::newRow("7e6") << 7e6 << 5e6 << "5000 km";
  QTest::newRow("NaN") << std::nan("") << 1.0 << "1 m";
}

void TestTrackView::scaleLengths() {
  QFETCH(double, max);
  QFETCH(double, length);
  QFETCH(QString, label);
  QCOMPARE(CTrackView::NiceScaleLength(max), length);
  QCOMPARE(CTrackView::ScaleLabel(length), label);
}

void TestTrackView::speedStripZoomsAndBrushes() {
  // Forty minutes, a fix a minute.
  std::vector<TrackFix> track;
  for (int i = 0; i <= 40; ++i) track.push_back(Fix(60 * i, 22.3 + 0.001 * i, 114.1, 20 + i));
  CTrackView view;
  view.SetTrack(track);
  Render(view, QSize(640, 480));
  QCOMPARE(view.StripRange(), std::make_pair(kT0, kT0 + 2400));
  const QRectF plot = view.SpeedStripPlot();
  const double slack = 2400 / plot.width() + 1;  // seconds a pixel
  auto x = [&](double share) { return int(std::lround(plot.left() + plot.width() * share)); };
  const int y = int(plot.center().y());
  // A drag from a quarter to half way: minutes 10 to 20.
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(x(0.25), y));
  QTest::mouseMove(&view, QPoint(x(0.4), y));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(x(0.5), y));
  auto [first, last] = view.StripRange();
  QVERIFY2(std::abs(first - (kT0 + 600)) <= slack && std::abs(last - (kT0 + 1200)) <= slack,
           qPrintable(QString("%1 %2").arg(first - kT0).arg(last - kT0)));
  QVERIFY(view.CursorFix() == nullptr);
  // A click in the middle now is minute 15.
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(x(0.5), y));
  QVERIFY(view.CursorFix() != nullptr);
  QCOMPARE(view.CursorFix()->time, kT0 + 900);
  // A wheel notch back over the middle: twice the time, minutes 5 to 25.
  const QPointF middle(x(0.5), y);
  QWheelEvent wheel(middle, view.mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&view, &wheel);
  std::tie(first, last) = view.StripRange();
  QVERIFY2(std::abs(first - (kT0 + 300)) <= 2 * slack && std::abs(last - (kT0 + 1500)) <= 2 * slack,
           qPrintable(QString("%1 %2").arg(first - kT0).arg(last - kT0)));
  // A double click: the whole track.
  QTest::mouseDClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(x(0.5), y));
  QCOMPARE(view.StripRange(), std::make_pair(kT0, kT0 + 2400));
}

void TestTrackView::pointerPositionAndMeasuredDistance() {
  // Along 10 N from 114.0 to 114.1 E.
  std::vector<TrackFix> track;
  for (int i = 0; i <= 10; ++i) track.push_back(Fix(60 * i, 10, 114.0 + 0.01 * i, 40));
  CTrackView view;
  view.SetTrack(track);
  Render(view);
  auto send = [&](QEvent::Type type, QPointF at, Qt::KeyboardModifiers modifiers) {
    QMouseEvent event(type, at, view.mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, modifiers);
    QCoreApplication::sendEvent(&view, &event);
  };
  send(QEvent::MouseMove, *view.Project(10, 114.05), Qt::NoModifier);
  QCOMPARE(view.PointerText(), QString("10.00000\u00b0 N, 114.05000\u00b0 E"));
  send(QEvent::MouseMove, view.MapArea().bottomRight() + QPointF(2, 2), Qt::NoModifier);
  QCOMPARE(view.PointerText(), QString());
  // Ctrl+clicks at both ends: 0.1 degrees of longitude at 10 N, by the
  // haversine, 10,950.58 m.
  const QPointF centre = view.Centre();
  for (double lng : {114.0, 114.1}) {
    send(QEvent::MouseButtonPress, *view.Project(10, lng), Qt::ControlModifier);
    send(QEvent::MouseButtonRelease, *view.Project(10, lng), Qt::ControlModifier);
  }
  QCOMPARE(view.MeasureText(), QString("Distance 10.95 km"));
  QCOMPARE(view.Centre(), centre);  // no drag
  // A third starts anew; Escape clears.
  send(QEvent::MouseButtonPress, *view.Project(10, 114.05), Qt::ControlModifier);
  QVERIFY2(view.MeasureText().startsWith("Measuring from 10.00000"),
           qPrintable(view.MeasureText()));
  QTest::keyClick(&view, Qt::Key_Escape);
  QCOMPARE(view.MeasureText(), QString());
}

void TestTrackView::windowChoosesBetweenDevices() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QByteArray header = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"),
                    header + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n" +
                        "2,A1,2020-02-25 07:16:02,22.5433,114.059,60,123457,45.5,0\r\n"));
  QVERIFY(WriteFile(dir.filePath("gps_B7.csv"),
                    header + "1,B7,2020-02-25 08:00:00,48.1,11.5,30,1,1,0\r\n" +
                        "2,B7,2020-02-25 08:00:30,north,11.5,30,1,1,0\r\n" +
                        "3,B7,2020-02-25 08:01:00,48.101,11.5,30,1,1,0\r\n" +
                        "4,B7,2020-02-25 08:01:30,48.102,11.5,30,1,1,0\r\n"));

  CTrackWindow window;
  window.SetSources({{"A1", dir.filePath("gps_A1.csv")}, {"B7", dir.filePath("gps_B7.csv")}});
  window.show();
  QTRY_VERIFY(!window.IsReading());
  QComboBox* chooser = window.DeviceChooser();
  QVERIFY(chooser->isVisible());
  QCOMPARE(chooser->count(), 2);
  QCOMPARE(window.View()->Track().size(), std::size_t(2));
  QVERIFY(window.windowTitle().contains("A1"));
  QVERIFY2(window.Status().startsWith("2 fixes, 2020-02-25 07:15:32 to 2020-02-25 07:16:02"),
           qPrintable(window.Status()));

  chooser->setCurrentIndex(1);
  QTRY_VERIFY(!window.IsReading());
  QVERIFY(window.windowTitle().contains("B7"));
  QCOMPARE(window.View()->Track().size(), std::size_t(3));
  QCOMPARE(window.View()->Track().front().lat, 48.1);
  QVERIFY2(window.Status().contains("1 damaged lines skipped (line 3: column Lat"),
           qPrintable(window.Status()));

  // One device: nothing to choose; a file that is not a track file says so.
  QVERIFY(WriteFile(dir.filePath("notes.csv"), "just some text\r\n"));
  window.SetSources({{"X", dir.filePath("notes.csv")}});
  QTRY_VERIFY(!window.IsReading());
  QVERIFY(!chooser->isVisible());
  QVERIFY(window.View()->Track().empty());
  QVERIFY2(window.Status().contains("not a track file"), qPrintable(window.Status()));
}

QTEST_MAIN(TestTrackView)
#include "test_trackview.moc"
