// The map's parts, each laid out once from a projection worked out by hand
// (positions to pixels), and the route's simplification: never more than
// its tolerance off, ends, stops and colour changes kept.
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <cmath>
#include <vector>

#include "app/mapitems.h"
#include "app/mapprojection.h"
#include "app/maptiles.h"

namespace {

// lat whose y in the unit square is 0.25: atan(sinh(pi / 2)).
constexpr double kLatQuarter = 66.51326044311186;

TrackFix Fix(std::int64_t t, double lat, double lng, double kmh) {
  TrackFix fix;
  fix.time = 1582614932 + t;
  fix.lat = lat;
  fix.lng = lng;
  fix.speedKmh = kmh;
  return fix;
}

// 512 x 512 pixels at zoom 1 (the world is 512 pixels wide) round the
// middle of the world.
MapProjection World(bool wrap = false) {
  return MapProjection(QRectF(0, 0, 512, 512), QPointF(0.5, 0.5), 1, wrap);
}

bool Near(QPointF a, QPointF b, double within = 1e-6) {
  return std::hypot(a.x() - b.x(), a.y() - b.y()) <= within;
}

// One tile, 0/0/0, of one colour.
class OneTile : public CTileSource {
 public:
  int MinZoom() const override { return 0; }
  int MaxZoom() const override { return 0; }
  QImage Tile(const TileKey& key) override {
    if (key.z != 0) return QImage();
    QImage tile(256, 256, QImage::Format_RGB32);
    tile.fill(Qt::red);
    return tile;
  }
};

double DistanceToSegment(QPointF p, QPointF a, QPointF b) {
  const QPointF ab = b - a;
  const double length = ab.x() * ab.x() + ab.y() * ab.y();
  const double t =
      length > 0
          ? std::clamp(((p.x() - a.x()) * ab.x() + (p.y() - a.y()) * ab.y()) / length, 0.0, 1.0)
          : 0.0;
  return std::hypot(p.x() - a.x() - ab.x() * t, p.y() - a.y() - ab.y() * t);
}

}  // namespace

class TestMapItems : public QObject {
  Q_OBJECT

 private slots:
  void projectionPixels_data();
  void projectionPixels();
  void itemsLayOutWhereTheProjectionSays();
  void simplifiedPieceStaysWithinTolerance();
  void simplifiedRouteKeepsEndsStopsAndColours();
  void denseRouteIsDrawnWhereItsFixesAreAfterAPan();
};

void TestMapItems::projectionPixels_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lng");
  QTest::addColumn<bool>("wrap");
  QTest::addColumn<QPointF>("pixel");
  QTest::newRow("0/0: the middle") << 0.0 << 0.0 << false << QPointF(256, 256);
  QTest::newRow("90 E: a quarter of 512 east") << 0.0 << 90.0 << false << QPointF(384, 256);
  QTest::newRow("the top left corner") << mercator::kMaxLat << -180.0 << false << QPointF(0, 0);
  QTest::newRow("y 0.25") << kLatQuarter << 0.0 << false << QPointF(256, 128);
  QTest::newRow("beyond 85.05 N: on the edge") << 89.0 << 0.0 << false << QPointF(256, 0);
  // Shifted by 360: 190 E, (370 / 360 - 0.5) * 512 right of the middle.
  QTest::newRow("170 W across 180") << 0.0 << -170.0 << true << QPointF(256 + 270.2222222, 256);
}

void TestMapItems::projectionPixels() {
  QFETCH(double, lat);
  QFETCH(double, lng);
  QFETCH(bool, wrap);
  QFETCH(QPointF, pixel);
  const MapProjection projection = World(wrap);
  QVERIFY(projection.IsValid());
  QCOMPARE(projection.PixelsPerUnit(), 512.0);
  const QPointF at = projection.Pixel(lat, lng);
  QVERIFY2(Near(at, pixel, 1e-4), qPrintable(QString("%1, %2").arg(at.x()).arg(at.y())));
  // And back, within the square.
  if (std::abs(lat) < mercator::kMaxLat) {
    QVERIFY(Near(projection.UnitAt(at), projection.UnitOf(lat, lng), 1e-12));
  }
}

void TestMapItems::itemsLayOutWhereTheProjectionSays() {
  const MapProjection projection = World();
  // The route: start at 0/45 E, end at 0/90 E (0/0 is no position).
  const std::vector<TrackFix> fixes = {Fix(0, 0, 45, 30), Fix(60, 0, 67.5, 30),
                                       Fix(120, 0, 90, 30)};
  CRouteItem route;
  route.SetTrack(&fixes, 600);
  route.Layout(projection);
  QCOMPARE(route.PieceCount(), 1);
  QVERIFY(route.StartPixel() && Near(*route.StartPixel(), QPointF(320, 256)));
  QVERIFY(route.EndPixel() && Near(*route.EndPixel(), QPointF(384, 256)));
  // A stop at 0/90 W, ten minutes: radius 5 + 3 log2(3).
  CStopsItem stops;
  stops.SetStops({{0, -90, 600}, {0, 90, 0}, {0, 0, 60}});
  stops.Layout(projection);
  // 0/0 is no position.
  QCOMPARE(stops.Marks().size(), std::size_t(2));
  QVERIFY(Near(stops.Marks()[0].first, QPointF(128, 256)));
  QCOMPARE(stops.Marks()[0].second, 5 + 3 * std::log2(3.0));
  QCOMPARE(stops.Marks()[1].second, 5.0);
  // The marker.
  CMarkerItem marker(Qt::red);
  marker.SetPosition(QPointF(kLatQuarter, 0));
  marker.Layout(projection);
  QVERIFY(marker.Pixel() && Near(*marker.Pixel(), QPointF(256, 128), 1e-4));
  // Zoom 1 is past the source's zoom 0: its one tile, 512 pixels square.
  OneTile source;
  CTileItem tiles;
  tiles.SetSource(&source);
  tiles.Layout(projection);
  QCOMPARE(tiles.Drawn(), 1);
  QCOMPARE(tiles.TileRects().front(), QRectF(0, 0, 512, 512));
  QCOMPARE(tiles.Note(), QString());
  // The scale bar at the equator: 40,075,016.686 m / 512 a pixel, a
  // quarter of 512 pixels is 10,018,754 m, so 10,000 km.
  CScaleBarItem scale;
  scale.Layout(projection);
  QCOMPARE(scale.Metres(), 10e6);
  QVERIFY(std::abs(scale.Pixels() - 10e6 / (40075016.685578488 / 512)) < 1e-6);
  QCOMPARE(CScaleBarItem::Label(scale.Metres()), QString("10000 km"));
}

void TestMapItems::simplifiedPieceStaysWithinTolerance() {
  // A wave of growing height: flat parts fall away, the rest stays within
  // the tolerance of the kept line.
  std::vector<QPointF> points;
  for (int i = 0; i < 4000; ++i) {
    points.emplace_back(i * 0.001, std::sin(i * 0.05) * 0.0001 * i);
  }
  const double tolerance = 0.01;
  std::vector<bool> keep(points.size(), false);
  keep[1234] = true;
  const std::vector<std::uint32_t> kept = SimplifyPiece(points, tolerance, keep);
  QVERIFY(kept.size() < points.size() / 4);
  QCOMPARE(kept.front(), 0u);
  QCOMPARE(kept.back(), 3999u);
  QVERIFY(std::find(kept.begin(), kept.end(), 1234u) != kept.end());
  double worst = 0;
  for (std::size_t k = 1; k < kept.size(); ++k) {
    for (std::uint32_t i = kept[k - 1]; i <= kept[k]; ++i) {
      worst = std::max(worst, DistanceToSegment(points[i], points[kept[k - 1]], points[kept[k]]));
    }
  }
  QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
  // A straight line: its ends.
  const std::vector<QPointF> line = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  QCOMPARE(SimplifyPiece(line, 0.1, std::vector<bool>(5, false)),
           (std::vector<std::uint32_t>{0, 4}));
}

void TestMapItems::simplifiedRouteKeepsEndsStopsAndColours() {
  // East along the equator from 0.5 E, a fix every 0.001 degrees: 30 km/h, a stop
  // (0 km/h) from fix 400 to 599, 30 again, 100 from 800; a gap after 999.
  std::vector<TrackFix> fixes;
  for (int i = 0; i < 1200; ++i) {
    const double kmh = i >= 400 && i < 600 ? 0 : i >= 800 ? 100 : 30;
    fixes.push_back(Fix(i < 1000 ? i : i + 3600, 0, 0.5 + i * 0.001, kmh));
  }
  CRouteItem route;
  route.SetTrack(&fixes, 600);
  QCOMPARE(route.PieceCount(), 2);
  route.Layout(MapProjection(QRectF(0, 0, 800, 600), mercator::Point(0, 1.1), 12));
  const auto& kept = route.Kept(CRouteItem::LevelOf(12));
  QCOMPARE(kept.size(), std::size_t(2));
  // Ends, where the stop starts and ends, where the colour changes.
  QCOMPARE(kept[0], (std::vector<std::uint32_t>{0, 399, 400, 599, 600, 799, 800, 999}));
  QCOMPARE(kept[1], (std::vector<std::uint32_t>{1000, 1199}));
}

void TestMapItems::denseRouteIsDrawnWhereItsFixesAreAfterAPan() {
  // 60,000 fixes zigzagging over a 500 x 500 pixel map, each step several
  // pixels: little to simplify, more segments (over 45,000) than the
  // painter's own lines are used for (20,000).
  std::vector<TrackFix> fixes;
  const MapProjection first(QRectF(0, 0, 500, 500), mercator::Point(20, 10), 9);
  for (int i = 0; i < 60000; ++i) {
    const QPointF pixel(20 + (std::int64_t(i) * 7919) % 460, 20 + (std::int64_t(i) * 104729) % 460);
    const QPointF unit = first.UnitAt(pixel);
    fixes.push_back(Fix(i, mercator::Lat(unit.y()), mercator::Lng(unit.x()), 50));
  }
  CRouteItem route;
  route.SetTrack(&fixes, 600);
  const QColor colour = mapstyle::ClassColour(mapstyle::SpeedClass(50));
  // Then 37 pixels right and 11 down, by whole pixels: the picture drawn
  // first is moved.
  const MapProjection panned(first.Area(), first.UnitAt(QPointF(250 - 37, 250 - 11)), 9);
  for (const MapProjection& projection : {first, panned}) {
    route.Layout(projection);
    QVERIFY2(route.PointsDrawn() > 45000, qPrintable(QString::number(route.PointsDrawn())));
    QImage image(500, 500, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    route.Paint(painter);
    painter.end();
    for (int i : {100, 20000, 45678, 59990}) {
      const QPoint at = projection.Pixel(fixes[i].lat, fixes[i].lng).toPoint();
      if (!image.rect().contains(at)) continue;
      QCOMPARE(image.pixelColor(at).rgb(), colour.rgb());
    }
  }
}

QTEST_MAIN(TestMapItems)
#include "test_mapitems.moc"
