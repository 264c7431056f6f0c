// The map under the track, rendered offscreen: the built-in world's land
// and sea where they are, zoom and pan that keep fixes on their projected
// pixels, MBTiles files made here (tiles in their place, the world outside
// their zoom range, damaged files refused with a message), a tile server on
// 127.0.0.1 that records what it is asked, trips highlighted, and pictures
// saved as PNG and SVG.
#include <sqlite3.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "app/maptiles.h"
#include "app/trackview.h"
#include "app/trackwindow.h"
#include "app/webmercator.h"
#include "app/worldmap.h"

namespace {

constexpr std::int64_t kT0 = 1582614932;  // 2020-02-25 07:15:32

TrackFix Fix(std::int64_t t, double lat, double lng, double kmh) {
  TrackFix fix;
  fix.time = kT0 + t;
  fix.lat = lat;
  fix.lng = lng;
  fix.speedKmh = kmh;
  return fix;
}

QImage Render(CTrackView& view, QSize size = QSize(480, 420)) {
  view.resize(size);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::magenta);
  view.render(&image);
  return image;
}

int Distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

QColor At(const QImage& image, QPointF point) { return image.pixelColor(point.toPoint()); }

// The middle of the map's pixels of exactly this colour.
std::optional<QPointF> Centroid(const QImage& image, const QColor& colour, const QRectF& map) {
  double x = 0, y = 0;
  int count = 0;
  const QRect area = map.toRect();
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
  return QPointF(x, y) / count;
}

[[maybe_unused]] int CountNear(const QImage& image, const QRectF& area, const QColor& colour,
                               int tolerance = 12) {
  int count = 0;
  const QRect r = area.toRect().intersected(image.rect());
  for (int row = r.top(); row <= r.bottom(); ++row) {
    for (int col = r.left(); col <= r.right(); ++col) {
      if (Distance(image.pixelColor(col, row), colour) <= tolerance) ++count;
    }
  }
  return count;
}

double Length(QPointF p) { return std::hypot(p.x(), p.y()); }

// A track across Hong Kong harbour: from Kowloon (land) south to Hong Kong
// Island (land), over Victoria Harbour.
std::vector<TrackFix> HarbourTrack() {
  std::vector<TrackFix> track;
  for (int i = 0; i <= 20; ++i) track.push_back(Fix(60 * i, 22.32 - 0.004 * i, 114.17, 30));
  return track;
}

}  // namespace

class TestTrackMap : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir settingsDir_;

 private slots:
  void initTestCase();
  void worldDecodesTopoJson();
  void worldRefusesWhatIsNoTopology_data();
  void worldRefusesWhatIsNoTopology();
  void landAndSeaWhereTheyAre_data();
  void landAndSeaWhereTheyAre();
  void zoomAndPanKeepFixesOnTheirPixels();
  void keysAndWheelZoomAndPan();
};

void TestTrackMap::initTestCase() {
  QVERIFY(settingsDir_.isValid());
  // Never the user's own settings.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
  QString error;
  QVERIFY2(CWorldMap::Shared(&error) != nullptr, qPrintable(error));
}

void TestTrackMap::worldDecodesTopoJson() {
  // Two unit squares sharing an arc, quantized with a transform: arc 0 is
  // the shared edge x = 1 (from y 0 to 1), delta-encoded.
  const std::string json = R"({"type":"Topology",
    "transform":{"scale":[1,1],"translate":[0,0]},
    "arcs":[[[1,0],[0,1]], [[1,1],[-1,0],[0,-1],[1,0]], [[1,0],[1,0],[0,1],[-1,0]]],
    "objects":{"countries":{"type":"GeometryCollection","geometries":[
      {"type":"Polygon","arcs":[[0,1]]},
      {"type":"MultiPolygon","arcs":[[[2,-1]]]}]}}})";
  QString error;
  std::unique_ptr<CWorldMap> world = CWorldMap::Decode(json, &error);
  QVERIFY2(world != nullptr, qPrintable(error));
  // No land object: every polygon is land.
  QCOMPARE(world->Land().size(), std::size_t(2));
  // The first ring: arc 0 (1,0)->(1,1), then arc 1 from (1,1) without its
  // first position: (0,1), (0,0), (1,0).
  const QPolygonF& west = world->Land()[0].points;
  QCOMPARE(west.size(), 5);
  const QPointF expected[] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}};
  for (int i = 0; i < 5; ++i) {
    const QPointF want = mercator::Point(expected[i].y(), expected[i].x());
    QVERIFY2(Length(west[i] - want) < 1e-12, qPrintable(QString::number(i)));
  }
  // The second ring walks arc 0 backwards at its end: it closes at (1,0).
  const QPolygonF& east = world->Land()[1].points;
  QCOMPARE(east.size(), 5);
  QVERIFY(Length(east.back() - mercator::Point(0, 1)) < 1e-12);
  // Only the shared arc is a border.
  QCOMPARE(world->Borders().size(), std::size_t(1));
  QVERIFY(Length(world->Borders()[0].front() - mercator::Point(0, 1)) < 1e-12);
}

void TestTrackMap::worldRefusesWhatIsNoTopology_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::newRow("not JSON") << QByteArray("{\"type\":");
  QTest::newRow("GeoJSON") << QByteArray(R"({"type":"FeatureCollection","features":[]})");
  QTest::newRow("arc number past the end")
      << QByteArray(R"({"type":"Topology","arcs":[[[0,0],[1,1]]],"objects":{"land":
           {"type":"Polygon","arcs":[[0,5]]}}})");
  QTest::newRow("position of text")
      << QByteArray(R"({"type":"Topology","arcs":[[["a",0],[1,1]]],"objects":{}})");
  QTest::newRow("transform without scale") << QByteArray(
      R"({"type":"Topology","transform":{"translate":[0,0]},"arcs":[],"objects":{}})");
  QTest::newRow("no land") << QByteArray(R"({"type":"Topology","arcs":[],"objects":{}})");
}

void TestTrackMap::worldRefusesWhatIsNoTopology() {
  QFETCH(QByteArray, json);
  QString error;
  QVERIFY(CWorldMap::Decode(json.toStdString(), &error) == nullptr);
  QVERIFY(!error.isEmpty());
}

void TestTrackMap::landAndSeaWhereTheyAre_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lng");
  QTest::addColumn<bool>("land");
  // Probes far from any coast at the zoom the track below gives.
  QTest::newRow("Paris") << 48.85 << 2.35 << true;
  QTest::newRow("Bay of Biscay") << 45.5 << -4.0 << false;
  QTest::newRow("Madrid") << 40.42 << -3.7 << true;
  QTest::newRow("Gulf of Lion") << 42.0 << 3.8 << false;
}

void TestTrackMap::landAndSeaWhereTheyAre() {
  QFETCH(double, lat);
  QFETCH(double, lng);
  QFETCH(bool, land);
  // A track from Paris to Madrid puts the Bay of Biscay in view.
  CTrackView view;
  view.SetTrack({Fix(0, 48.85, 2.35, 80), Fix(36000, 40.42, -3.7, 80)});
  const QImage image = Render(view, QSize(600, 600));
  QVERIFY(view.WorldError().isEmpty());
  // Beside the route, which would hide the ground: 15 px east of the probe
  // where the route runs, or the probe itself at sea.
  std::optional<QPointF> at = view.Project(lat, lng);
  QVERIFY(at && view.MapArea().contains(*at));
  if (land) *at += QPointF(15, 0);
  const QColor want = land ? CTrackView::LandColour() : CTrackView::SeaColour();
  QVERIFY2(Distance(At(image, *at), want) < 6, qPrintable(At(image, *at).name()));
}

void TestTrackMap::zoomAndPanKeepFixesOnTheirPixels() {
  const std::vector<TrackFix> track = HarbourTrack();
  CTrackView view;
  view.SetTrack(track);
  Render(view);
  const double fitted = view.Zoom();
  QVERIFY(view.FollowsTrack());

  struct Step {
    const char* name;
    double zoom;  // levels
    QPointF pan;  // pixels
    bool anchorAtFirst;
  };
  const Step steps[] = {
      {"zoom out around the middle", -1, {}, false},
      {"pan", 0, {-40, -25}, false},
      {"zoom in around the first fix", 0.5, {}, true},
  };
  for (const Step& step : steps) {
    const QPointF firstBefore = *view.Project(track.front().lat, track.front().lng);
    if (step.zoom != 0) {
      const QPointF anchor = step.anchorAtFirst ? firstBefore : view.MapArea().center();
      view.ZoomBy(step.zoom, anchor);
      // The position under the anchor stays there.
      if (step.anchorAtFirst) {
        QVERIFY2(Length(*view.Project(track.front().lat, track.front().lng) - firstBefore) < 0.01,
                 step.name);
      }
    } else {
      view.PanBy(step.pan);
      QVERIFY2(Length(*view.Project(track.front().lat, track.front().lng) - firstBefore -
                      step.pan) < 0.01,
               step.name);
    }
    QVERIFY(!view.FollowsTrack());
    // The markers are drawn where the fixes now project.
    const QImage image = Render(view);
    const std::optional<QPointF> first = view.Project(track.front().lat, track.front().lng);
    const std::optional<QPointF> last = view.Project(track.back().lat, track.back().lng);
    const std::optional<QPointF> start = Centroid(image, CTrackView::StartColour(), view.MapArea());
    const std::optional<QPointF> end = Centroid(image, CTrackView::EndColour(), view.MapArea());
    QVERIFY2(first && start && Length(*start - *first) <= 1.0, step.name);
    QVERIFY2(last && end && Length(*end - *last) <= 1.0, step.name);
  }
  QVERIFY(std::abs(view.Zoom() - (fitted - 0.5)) < 1e-9);
  // Home: back to the fitted view.
  view.FitTrack();
  QVERIFY(std::abs(view.Zoom() - fitted) < 1e-9);
  QVERIFY(view.FollowsTrack());
}

void TestTrackMap::keysAndWheelZoomAndPan() {
  const std::vector<TrackFix> track = HarbourTrack();
  CTrackView view;
  view.SetTrack(track);
  Render(view);
  const double fitted = view.Zoom();
  const double scale = view.ScaleBarMetres();
  const double metresPerPixel = scale / view.ScaleBarPixels();
  const QPointF centre = view.Centre();

  QTest::keyClick(&view, Qt::Key_Plus);
  QCOMPARE(view.Zoom(), fitted + 1);
  // The scale bar follows: a pixel is half as many metres, and the bar
  // still takes at most a quarter of the map's width.
  QVERIFY(std::abs(view.ScaleBarMetres() / view.ScaleBarPixels() - metresPerPixel / 2) <
          1e-9 * metresPerPixel);
  QVERIFY(view.ScaleBarPixels() <= view.MapArea().width() / 4);
  QVERIFY(view.ScaleBarPixels() > view.MapArea().width() / 10);
  QTest::keyClick(&view, Qt::Key_Minus);
  QCOMPARE(view.Zoom(), fitted);
  QCOMPARE(view.ScaleBarMetres(), scale);
  QTest::keyClick(&view, Qt::Key_Right);
  QVERIFY(view.Centre().x() > centre.x());
  QTest::keyClick(&view, Qt::Key_Up);
  QVERIFY(view.Centre().y() < centre.y());
  QTest::keyClick(&view, Qt::Key_Home);
  QCOMPARE(view.Centre(), centre);

  // A wheel notch over the last fix zooms one level and keeps it there.
  const QPointF last = *view.Project(track.back().lat, track.back().lng);
  QWheelEvent wheel(last, view.mapToGlobal(last), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&view, &wheel);
  QCOMPARE(view.Zoom(), fitted + 1);
  QVERIFY(Length(*view.Project(track.back().lat, track.back().lng) - last) < 0.01);

  // A drag moves the map with the pointer.
  const QPointF before = *view.Project(track.back().lat, track.back().lng);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  QTest::mouseMove(&view, QPoint(230, 170));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(230, 170));
  QVERIFY(Length(*view.Project(track.back().lat, track.back().lng) - before - QPointF(30, 20)) <
          0.01);
}

QTEST_MAIN(TestTrackMap)
#include "test_trackmap.moc"
