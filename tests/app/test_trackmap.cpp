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
#include <QFontMetricsF>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSplitter>
#include <QSslSocket>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtTest>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/appsettings.h"
#include "app/maptiles.h"
#include "app/trackview.h"
#include "app/trackwindow.h"
#include "app/webmercator.h"
#include "app/worldmap.h"

namespace {

// Fix times are seconds since 1970. Other tests work back from this moment: kT0 - 15 * 60 - 32 =
// 1582614000 is 07:00:00 of the same day, the start of the track in tripsAndStopsFromTheRunsFiles.
// Changing the number breaks those sums.
constexpr std::int64_t kT0 = 1582614932;  // 2020-02-25 07:15:32

// Here t is an offset in seconds from kT0, not a time of its own: Fix(600, ...) is ten minutes
// after the start, 07:25:32.
TrackFix Fix(std::int64_t t, double lat, double lng, double kmh) {
  TrackFix fix;
  fix.time = kT0 + t;
  fix.lat = lat;
  fix.lng = lng;
  fix.speedKmh = kmh;
  return fix;
}

// The resize comes before the drawing because the map area, and with it what Project() gives,
// depends on the widget's size. A test that projects a fix and then reads the image has to keep
// the same size for both. The magenta shows through wherever the view paints nothing, and it is
// neither land nor sea, so such pixels fail the colour checks.
QImage Render(CTrackView& view, QSize size = QSize(480, 420)) {
  view.resize(size);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::magenta);
  view.render(&image);
  return image;
}

// Sums the differences of the three channels, so the result runs from 0 to 765 and alpha is
// ignored. (220, 30, 30) against (200, 40, 40) gives 20 + 10 + 10 = 40. The tolerances in the
// tests are on this sum, not on each channel.
int Distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// Rounds to the nearest pixel, so (10.6, 3.2) reads column 11, row 3. The point has to lie inside
// the image: Qt gives an invalid colour for a position outside it, which is why callers check that
// the map area contains the point first.
QColor At(const QImage& image, QPointF point) { return image.pixelColor(point.toPoint()); }

// The middle of the map's pixels of exactly this colour.
std::optional<QPointF> Centroid(const QImage& image, const QColor& colour, const QRectF& map) {
  // Averages the pixel positions. The match is exact, so blended edge pixels drop out. As each
  // pixel's position is averaged over the whole area, the colour must appear nowhere else on the
  // map, or the middle is pulled towards the other place.
  double x = 0, y = 0;
  int count = 0;
  // QRect's right() and bottom() are the last column and row inside it, hence the <= in the loops.
  // Unlike CountNear, the area is not cut to the image, so the map has to lie within it.
  const QRect area = map.toRect();
  for (int row = area.top(); row <= area.bottom(); ++row) {
    for (int col = area.left(); col <= area.right(); ++col) {
      if (image.pixelColor(col, row).rgb() == colour.rgb()) {
        // A pixel covers col to col + 1, so its middle is half a pixel further on. One pixel at
        // column 10 gives 10.5, which can be compared with the unrounded position from Project().
        x += col + 0.5;
        y += row + 0.5;
        ++count;
      }
    }
  }
  // Also keeps the division below away from zero; callers test the optional before they measure a
  // distance.
  if (count == 0) return std::nullopt;
  return QPointF(x, y) / count;
}

// Counts pixels whose Distance to the colour is at most the tolerance; 0 asks for the exact
// colour. The area is cut to the image first, so a probe that hangs over the edge counts what is
// left of it, and one wholly outside gives 0 because the loops do not run.
int CountNear(const QImage& image, const QRectF& area, const QColor& colour, int tolerance = 12) {
  int count = 0;
  const QRect r = area.toRect().intersected(image.rect());
  for (int row = r.top(); row <= r.bottom(); ++row) {
    for (int col = r.left(); col <= r.right(); ++col) {
      if (Distance(image.pixelColor(col, row), colour) <= tolerance) ++count;
    }
  }
  return count;
}

// The share of the pixels around p that are the built-in world's land or
// sea (coasts and borders take the rest).
double WorldShare(const QImage& image, QPointF p) {
  // A square of 24 x 24 pixels, 576 in all, so the tests' limit of 0.5 asks for more than 288 of
  // land or sea. At the image's edge the square is cut, and the divisor at the end shrinks with
  // it. Route, markers and labels inside the square lower the share, so callers probe beside the
  // route.
  const QRect r = QRectF(p - QPointF(12, 12), QSizeF(24, 24)).toRect().intersected(image.rect());
  int world = 0;
  for (int row = r.top(); row <= r.bottom(); ++row) {
    for (int col = r.left(); col <= r.right(); ++col) {
      const QColor pixel = image.pixelColor(col, row);
      if (Distance(pixel, CTrackView::LandColour()) < 6 ||
          Distance(pixel, CTrackView::SeaColour()) < 6) {
        ++world;
      }
    }
  }
  // A point so far outside that nothing is left of the square gives 0 rather than 0 / 0, which
  // would be NaN.
  return r.isEmpty() ? 0 : double(world) / (r.width() * r.height());
}

double Length(QPointF p) { return std::hypot(p.x(), p.y()); }

// A track across Hong Kong harbour: from Kowloon (land) south to Hong Kong
// Island (land), over Victoria Harbour.
std::vector<TrackFix> HarbourTrack() {
  // 21 fixes a minute apart, from latitude 22.32 down to 22.32 - 0.004 * 20 = 22.24. The longitude
  // never changes, so the route is a vertical line on the map, and a probe 20 pixels to the east
  // is beside it at each zoom.
  std::vector<TrackFix> track;
  for (int i = 0; i <= 20; ++i) track.push_back(Fix(60 * i, 22.32 - 0.004 * i, 114.17, 30));
  return track;
}

// Encodes into memory, with no file made, so the same bytes can go into a database, into an HTTP
// answer or straight to DecodeTile. The size is a parameter so that tests can make tiles below, at
// and above the largest accepted one.
QByteArray Picture(const QColor& colour, int size, const char* format) {
  QImage tile(size, size, QImage::Format_RGB32);
  tile.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  tile.save(&buffer, format);
  return bytes;
}

QByteArray Png(const QColor& colour) { return Picture(colour, 256, "PNG"); }

// One row of the tiles table. The row counts from the bottom, as MBTiles has it: an XYZ row y
// becomes 2^z - 1 - y. Hong Kong's tile at zoom 4 is XYZ row 6, so it is written as 16 - 1 - 6 =
// 9. If bytes is not empty, the colour is ignored.
struct MbTile {
  int z, x, tmsRow;
  QColor colour;
  QByteArray bytes = {};  // instead of a PNG of the colour
};

// An MBTiles file as the format has it: metadata and tiles tables, rows
// numbered from the bottom.
bool MakeMbTiles(const QString& path, const std::vector<MbTile>& tiles, const char* minZoom,
                 const char* maxZoom, const char* format = "png") {
  // SQLite can hand back a connection even when opening fails, and that one needs closing too. So
  // the owner takes the pointer before the result is looked at; a null pointer is simply not
  // closed.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(QFile::encodeName(path).constData(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return false;
  // The zoom range goes in as text, like the other metadata values, and need not match the tiles
  // given, since nothing here compares them. A null format leaves the entry out, which is how a
  // test gets a file whose kind has to be told from its tiles.
  const std::string schema =
      std::string(
          "CREATE TABLE metadata (name text, value text);"
          "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer,"
          " tile_data blob);"
          "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
          "INSERT INTO metadata VALUES ('name', 'Test tiles'),"
          " ('attribution', 'Test tiles'), ('minzoom', '") +
      minZoom + "'), ('maxzoom', '" + maxZoom + "');" +
      (format != nullptr ? std::string("INSERT INTO metadata VALUES ('format', '") + format + "');"
                         : std::string());
  if (sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  for (const MbTile& tile : tiles) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &statement, nullptr);
    // The statement is finalized at the end of each round, and so before db goes: sqlite3_close
    // refuses to close a connection that still has statements open.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(statement, &sqlite3_finalize);
    const QByteArray png = tile.bytes.isEmpty() ? Png(tile.colour) : tile.bytes;
    sqlite3_bind_int(statement, 1, tile.z);
    sqlite3_bind_int(statement, 2, tile.x);
    sqlite3_bind_int(statement, 3, tile.tmsRow);
    // SQLITE_TRANSIENT makes SQLite take its own copy. png is destroyed before owner finalizes the
    // statement, as locals go in reverse order, so a pointer into it would be left hanging for
    // that moment.
    sqlite3_bind_blob(statement, 4, png.constData(), int(png.size()), SQLITE_TRANSIENT);
    // Two tiles with the same zoom, column and row break the unique index, so the step does not
    // end in SQLITE_DONE and the function returns false. The rows written before that stay in the
    // file, because each insert is a transaction of its own.
    if (sqlite3_step(statement) != SQLITE_DONE) return false;
  }
  return true;
}

// Changes an entry that MakeMbTiles has written and adds none. The values are bound rather than
// put into the SQL text, so they may hold quotes, as the HTML name in outsideTextIsPlainAndShort
// does.
bool SetMetadata(const QString& path, const QByteArray& name, const QByteArray& value) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(QFile::encodeName(path).constData(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  if (rc != SQLITE_OK || sqlite3_prepare_v2(raw, "UPDATE metadata SET value = ? WHERE name = ?", -1,
                                            &statement, nullptr) != SQLITE_OK) {
    return false;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(statement, &sqlite3_finalize);
  sqlite3_bind_text(statement, 1, value.constData(), int(value.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
  // An UPDATE that matches no row also ends in SQLITE_DONE. The count of changed rows is what
  // tells a missing name from a changed one.
  return sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(raw) == 1;
}

// A file that cannot be opened and an empty one both give an empty array. Callers therefore
// compare the contents or the size, never just whether the call worked.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces a file that is there already, and fails if its folder is missing, as no folder is made.
// The file is closed on return, so the code under test can open it straight away.
bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A tile server on 127.0.0.1 that records each request's path and
// User-Agent and answers after a short pause (so requests overlap): a PNG
// of one colour, 404 for the paths in notFound, or, when silent, nothing.
class TileServer : public QObject {
 public:
  struct Request {
    QString path;
    QByteArray userAgent;
  };
  // In the order in which the server read them, over all connections. TLS greetings are not in the
  // list. Client and server run on the same thread, so this grows only while the event loop runs,
  // which is why tests wait with QTRY_ or qWait before they look.
  QList<Request> requests;
  QSet<QString> notFound;
  // Requests are still recorded and counted; only the answer is left out, so the client's requests
  // stay open. They do not count as pending.
  bool silent = false;
  // pending is the number of answers waiting for their 30 ms, and mostPending its peak. Tests hold
  // the peak against CTileServerSource::kMaxRequests to see that the client limits itself.
  int pending = 0, mostPending = 0;
  QColor colour = QColor(200, 40, 40);
  // The whole answer to the n-th request (from 1) for a path; empty: the
  // usual one.
  std::function<QByteArray(const QString& path, int n)> answer;
  // How often each path was asked for, counted from 1 as the n handed to answer. It survives
  // reconnects, so a repeated request shows up even when it comes over another connection.
  QHash<QString, int> asked;

  // The length has to be right, because the connection stays open after the answer and the client
  // has no other sign of where the body ends. max-age is in seconds: 86400 is one day, so a tile
  // put in a cache is still fresh when a second source wants it.
  static QByteArray Ok(const QByteArray& body, const char* type = "image/png") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray(type) +
           "\r\nCache-Control: max-age=86400\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
  }
  // 0 if nothing was asked for. A result of 1 means that no tile was requested twice.
  int MostAskedForOnePath() const {
    int most = 0;
    for (int n : asked) most = std::max(most, n);
    return most;
  }

  // Takes no port, so the system picks a free one and tests can run side by side. It must come
  // before UrlTemplate(), which needs that port. Several connections may be waiting when the
  // signal comes, so the loop takes them until none is left.
  bool Listen() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
      }
    });
    return server_.listen(QHostAddress::LocalHost);
  }
  // Only %1 is filled in. The braces are left as they are, for the tile source to replace.
  QString UrlTemplate() const {
    return QStringLiteral("http://127.0.0.1:%1/{z}/{x}/{y}.png").arg(server_.serverPort());
  }

 private:
  void Read(QTcpSocket* socket) {
    // TCP may deliver a request in pieces, or several at once, so each connection keeps its unread
    // bytes here until a blank line ends a request's head.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    if (buffer.startsWith("\x16")) {
      // A TLS greeting: a plain server answers in plain text and hangs up.
      socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      // Closes only after the answer has been written out. Without this the client would wait for
      // a greeting in return. The https part of templatePartsReachTheServer depends on this
      // refusal to see its tiles fail.
      socket->disconnectFromHost();
      buffer.clear();
      return;
    }
    int end = 0;
    // Takes as many whole requests as the buffer holds. What follows the last blank line stays for
    // the next call. Only heads are read, which is enough for GET requests, as they carry no body.
    while ((end = int(buffer.indexOf("\r\n\r\n"))) >= 0) {
      const QByteArray head = buffer.left(end);
      buffer.remove(0, end + 4);
      const QList<QByteArray> lines = head.split('\n');
      Request request;
      // The first line reads like "GET /3/6/3.png HTTP/1.1", so the second word is the path.
      // value(1) gives an empty path instead of failing when the line has just one word.
      request.path = QString::fromLatin1(lines.front().split(' ').value(1));
      for (const QByteArray& line : lines) {
        // 11 is the length of "user-agent:". Header names may come in any case, hence the
        // lower-case comparison. The lines were split at \n, so each still ends in \r, which
        // trimmed() takes off along with the space after the colon.
        if (line.toLower().startsWith("user-agent:")) request.userAgent = line.mid(11).trimmed();
      }
      requests << request;
      // Counted before the check for silent, so requests that never get an answer are in both
      // requests and asked.
      const int n = ++asked[request.path];
      if (silent) continue;
      mostPending = std::max(mostPending, ++pending);
      // The socket may be gone when the timer fires; the guard is null then. Giving this as the
      // timer's context also keeps the function from running after the server itself is destroyed.
      QPointer<QTcpSocket> guard(socket);
      const QString path = request.path;
      QTimer::singleShot(30, this, [this, guard, path, n] {
        // Before the guard is looked at, so the count goes down for a lost connection too and
        // mostPending stays true.
        --pending;
        if (guard == nullptr) return;
        // The test's own answer wins, and an empty one falls through to 404 or the coloured PNG.
        // In failedTilesAreAskedAgain the first request for a path gets a 503 that way, and the
        // second one, with an empty answer, the usual tile.
        QByteArray reply = answer ? answer(path, n) : QByteArray();
        if (reply.isEmpty() && notFound.contains(path)) {
          reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        } else if (reply.isEmpty()) {
          reply = Ok(Png(colour));
        }
        guard->write(reply);
      });
    }
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
};

// The tiles (XYZ) a view of this centre and zoom covers, worked out from
// the map's corners.
QSet<QString> TilesInView(const CTrackView& view) {
  // The view's centre is in units of the whole world, 0 to 1 each way, and the world is 256 *
  // 2^zoom pixels wide. At zoom 8 that is 65536 pixels, so a map 480 pixels wide reaches 240 /
  // 65536 of the world to each side, a little under one tile. The tests that use this set whole
  // zooms. Tile numbers are not cut to 0 to 2^z - 1, so the view has to lie inside the world.
  const int z = int(std::lround(view.Zoom()));
  const double n = std::exp2(z);
  const double pixelsPerUnit = 256 * std::exp2(view.Zoom());
  const QPointF half = QPointF(view.MapArea().width(), view.MapArea().height()) / 2 / pixelsPerUnit;
  const QPointF low = view.Centre() - half, high = view.Centre() + half;
  QSet<QString> tiles;
  for (int y = int(std::floor(low.y() * n)); y <= int(std::floor(high.y() * n)); ++y) {
    for (int x = int(std::floor(low.x() * n)); x <= int(std::floor(high.x() * n)); ++x) {
      tiles << QStringLiteral("/%1/%2/%3.png").arg(z).arg(x).arg(y);
    }
  }
  return tiles;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase runs once, init
// before each test and each data row, and a slot ending in _data supplies the rows of the test it
// is named after. A new test therefore has to be declared among the private slots to run at all.
class TestTrackMap : public QObject {
  Q_OBJECT

 private:
  // A member, so that the folder is there for as long as the tests run and is deleted with the
  // object.
  QTemporaryDir settingsDir_;

 private slots:
  void initTestCase();
  void init();
  void worldDecodesTopoJson();
  void worldRefusesWhatIsNoTopology_data();
  void worldRefusesWhatIsNoTopology();
  void landAndSeaWhereTheyAre_data();
  void landAndSeaWhereTheyAre();
  void landAndSeaRoundTheWorld_data();
  void landAndSeaRoundTheWorld();
  void zoomAndPanKeepFixesOnTheirPixels();
  void keysAndWheelZoomAndPan();
  void mbtilesDrawnInTheirPlaceAndZoomRange();
  void badMapFilesGiveAMessage_data();
  void badMapFilesGiveAMessage();
  void tileServerAskedOnlyOnceSetAndCached();
  void tileServerFailuresShowTheWorld();
  void tilesAreDecodedAsPicturesOnly_data();
  void tilesAreDecodedAsPicturesOnly();
  void hostileServerTilesFailOnce();
  void mapFilesOfOtherTiles_data();
  void mapFilesOfOtherTiles();
  void failedTilesAreAskedAgain();
  void urlTemplates_data();
  void urlTemplates();
  void templatePartsReachTheServer();
  void outsideTextIsPlainAndShort();
  void eachMapChoiceKeepsItsSetting();
  void fixesBeyondTheMapsEdge();
  void windowRemembersItsLayout();
  void tripsAndStopsFromTheRunsFiles();
  void savePictureWritesPngAndSvg();
};

// The redirects have to be in place before the first settings object or window is made, since
// QSettings::setPath has no effect on objects that already exist. When this function fails, Qt
// Test runs none of the tests, so a world that does not decode is reported once here and not in
// each test that draws it.
void TestTrackMap::initTestCase() {
  QVERIFY(settingsDir_.isValid());
  // Never the user's own settings.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
  // Nor the user's cache folder, where tile servers' answers go.
  qputenv("XDG_CACHE_HOME", QFile::encodeName(settingsDir_.filePath("cache")));
  QString error;
  QVERIFY2(CWorldMap::Shared(&error) != nullptr, qPrintable(error));
}

// Windows write the chosen map, their view and their layout to the settings, and the next window
// reads them back. Without this reset a test would start with whatever the one before it left.
void TestTrackMap::init() {
  // Each test starts from the built-in world.
  CAppSettings settings;
  for (Setting setting : {Setting::kMapFile, Setting::kTileUrl, Setting::kTileAttribution,
                          Setting::kMapSource, Setting::kTrackWindowView}) {
    settings.SetValue(setting, QString());
  }
  settings.SetValue(Setting::kTrackWindowGeometry, QByteArray());
  settings.SetValue(Setting::kTrackWindowSplit, QByteArray());
  // Writes the cleared values out now, so a problem with the settings file shows here and not as a
  // wrong map later.
  QVERIFY(settings.Sync());
}

// Follows a small topology through decoding by hand. The first position of an arc is absolute and
// the rest are steps: arc 1 is (1,1), (0,1), (0,0), (1,0), and arc 2 is (1,0), (2,0), (2,1),
// (1,1).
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
  // Two positions of arc 0 and four of arc 1, less the one where they meet: 2 + 4 - 1 = 5.
  QCOMPARE(west.size(), 5);
  const QPointF expected[] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}};
  for (int i = 0; i < 5; ++i) {
    // Positions in the JSON are longitude first, while mercator::Point takes the latitude first,
    // so y and x change places here.
    const QPointF want = mercator::Point(expected[i].y(), expected[i].x());
    QVERIFY2(Length(west[i] - want) < 1e-12, qPrintable(QString::number(i)));
  }
  // The second ring walks arc 0 backwards at its end: it closes at (1,0).
  const QPolygonF& east = world->Land()[1].points;
  // In the topology a negative number n means arc ~n walked backwards, so -1 is arc 0 from (1,1)
  // to (1,0). With the four positions of arc 2 and the shared one left out that is 4 + 2 - 1 = 5
  // again.
  QCOMPARE(east.size(), 5);
  QVERIFY(Length(east.back() - mercator::Point(0, 1)) < 1e-12);
  // Only the shared arc is a border.
  QCOMPARE(world->Borders().size(), std::size_t(1));
  // Arc 0 belongs to two polygons and so lies between them; arcs 1 and 2 belong to one each and
  // are coast. The border keeps the direction of the arc, which begins at longitude 1, latitude 0.
  QVERIFY(Length(world->Borders()[0].front() - mercator::Point(0, 1)) < 1e-12);
}

void TestTrackMap::worldRefusesWhatIsNoTopology_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::newRow("not JSON") << QByteArray("{\"type\":");
  QTest::newRow("GeoJSON") << QByteArray(R"({"type":"FeatureCollection","features":[]})");
  // The topology has one arc, number 0, and the ring names number 5. The decoder has to check this
  // before it looks the arc up.
  QTest::newRow("arc number past the end")
      << QByteArray(R"({"type":"Topology","arcs":[[[0,0],[1,1]]],"objects":{"land":
           {"type":"Polygon","arcs":[[0,5]]}}})");
  QTest::newRow("position of text")
      << QByteArray(R"({"type":"Topology","arcs":[[["a",0],[1,1]]],"objects":{}})");
  QTest::newRow("transform without scale") << QByteArray(
      R"({"type":"Topology","transform":{"translate":[0,0]},"arcs":[],"objects":{}})");
  // Well formed, yet refused, as there would be nothing to draw.
  QTest::newRow("no land") << QByteArray(R"({"type":"Topology","arcs":[],"objects":{}})");
}

// A refusal needs both halves: no world, and a text that says why. initTestCase prints such a text
// when the built-in world fails.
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
  // The two land probes are the ends of this track, so the fitted view holds them for certain. The
  // sea probes lie between them or a little east of the line, and the check on the map area below
  // fails if the fit ever leaves one out.
  view.SetTrack({Fix(0, 48.85, 2.35, 80), Fix(36000, 40.42, -3.7, 80)});
  const QImage image = Render(view, QSize(600, 600));
  QVERIFY(view.WorldError().isEmpty());
  // Beside the route, which would hide the ground: 15 px east of the probe
  // where the route runs, or the probe itself at sea.
  std::optional<QPointF> at = view.Project(lat, lng);
  QVERIFY(at && view.MapArea().contains(*at));
  // Only the land probes lie on the route and are moved off it. The tolerance below is on the sum
  // of the three channels, so the pixel may differ by 5 in all.
  if (land) *at += QPointF(15, 0);
  const QColor want = land ? CTrackView::LandColour() : CTrackView::SeaColour();
  QVERIFY2(Distance(At(image, *at), want) < 6, qPrintable(At(image, *at).name()));
}

void TestTrackMap::landAndSeaRoundTheWorld_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lng");
  QTest::addColumn<bool>("land");
  // Every continent, the far north where rings cross 180 degrees, and both
  // sides of that meridian; each probe well away from coasts.
  QTest::newRow("Rovaniemi") << 66.5 << 25.7 << true;
  QTest::newRow("inland Finland") << 62.9 << 27.7 << true;
  QTest::newRow("Fairbanks") << 64.84 << -147.7 << true;
  QTest::newRow("Brooks Range") << 68.0 << -152.0 << true;
  QTest::newRow("Yakutsk") << 62.0 << 129.7 << true;
  QTest::newRow("Norilsk") << 69.3 << 88.2 << true;
  QTest::newRow("Chukotka west of 180") << 66.5 << 170.0 << true;
  QTest::newRow("Greenland") << 72.0 << -40.0 << true;
  QTest::newRow("northern Canada") << 67.0 << -110.0 << true;
  QTest::newRow("Sahara") << 28.0 << 3.0 << true;
  QTest::newRow("Congo") << -2.0 << 23.0 << true;
  QTest::newRow("Brazil") << -10.0 << -55.0 << true;
  QTest::newRow("Argentina") << -35.0 << -65.0 << true;
  QTest::newRow("Australia") << -25.0 << 134.0 << true;
  QTest::newRow("China") << 35.0 << 103.0 << true;
  QTest::newRow("India") << 23.0 << 78.0 << true;
  QTest::newRow("Antarctica") << -80.0 << 30.0 << true;
  QTest::newRow("Norwegian Sea") << 68.0 << 3.0 << false;
  QTest::newRow("Barents Sea") << 73.0 << 40.0 << false;
  QTest::newRow("Baffin Bay") << 72.0 << -64.0 << false;
  QTest::newRow("Chukchi Sea") << 70.0 << -168.0 << false;
  QTest::newRow("Bering Sea east of 180") << 57.0 << -176.0 << false;
  QTest::newRow("Bering Sea west of 180") << 57.0 << 175.0 << false;
  QTest::newRow("Pacific east of Fiji") << -16.5 << -120.0 << false;
  QTest::newRow("Coral Sea") << -16.5 << 155.0 << false;
  QTest::newRow("South Atlantic") << -16.5 << -25.0 << false;
  QTest::newRow("Indian Ocean") << -16.5 << 80.0 << false;
  QTest::newRow("North Atlantic") << 40.0 << -40.0 << false;
  QTest::newRow("equatorial Pacific") << 0.0 << -140.0 << false;
  QTest::newRow("Southern Ocean") << -60.0 << -120.0 << false;
}

void TestTrackMap::landAndSeaRoundTheWorld() {
  QFETCH(double, lat);
  QFETCH(double, lng);
  QFETCH(bool, land);
  // A one-fix track in the Gulf of Guinea, away from every probe.
  CTrackView view;
  view.SetTrack({Fix(0, 2.0, 3.0, 0)});
  const QColor want = land ? CTrackView::LandColour() : CTrackView::SeaColour();
  const QColor other = land ? CTrackView::SeaColour() : CTrackView::LandColour();
  // The zoom decides which world is drawn, and each look names the one it expects: 1:110m at zoom
  // 1.5, 1:50m at 2 and 5, 1:10m at 8. Moving the levels at which CTrackView changes over may mean
  // changing these zooms too.
  struct Look {
    const char* name;
    QPointF centre;
    double zoom;
    WorldDetail detail;
  } looks[] = {{"the whole world at 1:110m", QPointF(0.5, 0.5), 1.5, WorldDetail::k110m},
               {"the whole world at 1:50m", QPointF(0.5, 0.5), 2, WorldDetail::k50m},
               {"zoom 5 around the probe", mercator::Point(lat, lng), 5, WorldDetail::k50m},
               {"zoom 8 at 1:10m", mercator::Point(lat, lng), 8, WorldDetail::k10m}};
  for (const Look& look : looks) {
    // At zoom 2 the world is 256 * 4 = 1024 pixels wide, which fits in 1100, so a probe anywhere
    // on Earth can be in view with the centre at (0.5, 0.5).
    view.resize(1100, 1300);
    view.SetView(look.centre, look.zoom);
    // The finer worlds are decoded on a thread of their own.
    QTRY_COMPARE_WITH_TIMEOUT(view.WorldDrawn(), look.detail, 20000);
    // Passes the view's own size, because the default of Render would shrink it to 480 x 420 and
    // push some probes off the map.
    const QImage image = Render(view, view.size());
    const std::optional<QPointF> at = view.Project(lat, lng);
    QVERIFY2(at && view.MapArea().contains(*at), look.name);
    // Most of the 5 x 5 pixels round the probe, and none of the other.
    const QRectF around(*at - QPointF(2, 2), QSizeF(5, 5));
    // Of the 25 pixels, up to five may be something else, such as a blended border, but a single
    // one of the opposite colour fails the probe. That catches a ring filled inside out, or one
    // that crosses 180 degrees and smears over the map.
    const int wanted = CountNear(image, around, want, 6);
    const int wrong = CountNear(image, around, other, 6);
    QVERIFY2(
        wanted >= 20 && wrong == 0,
        qPrintable(QStringLiteral("%1: %2 right, %3 wrong").arg(look.name).arg(wanted).arg(wrong)));
  }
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
  // Each step starts where the one before it ended: the zoom goes to fitted - 1, stays there
  // during the pan and rises to fitted - 0.5, which is checked after the loop. A zoom of 0 marks a
  // step that pans.
  const Step steps[] = {
      {"zoom out around the middle", -1, {}, false},
      {"pan", 0, {-40, -25}, false},
      {"zoom in around the first fix", 0.5, {}, true},
  };
  for (const Step& step : steps) {
    const QPointF firstBefore = *view.Project(track.front().lat, track.front().lng);
    if (step.zoom != 0) {
      const QPointF anchor = step.anchorAtFirst ? firstBefore : view.MapArea().center();
      // Zooming around the middle moves the fixes, as they lie elsewhere; zooming around the first
      // fix must leave that one where it was. Only the second kind can be checked with a fixed
      // position.
      view.ZoomBy(step.zoom, anchor);
      // The position under the anchor stays there.
      if (step.anchorAtFirst) {
        QVERIFY2(Length(*view.Project(track.front().lat, track.front().lng) - firstBefore) < 0.01,
                 step.name);
      }
    } else {
      view.PanBy(step.pan);
      // The map moves by just the pan: (-40, -25) takes each fix 40 pixels left and 25 up.
      QVERIFY2(Length(*view.Project(track.front().lat, track.front().lng) - firstBefore -
                      step.pan) < 0.01,
               step.name);
    }
    // After a move by hand the view no longer refits itself to the track. FitTrack() below turns
    // that on again.
    QVERIFY(!view.FollowsTrack());
    // The markers are drawn where the fixes now project.
    const QImage image = Render(view);
    const std::optional<QPointF> first = view.Project(track.front().lat, track.front().lng);
    const std::optional<QPointF> last = view.Project(track.back().lat, track.back().lng);
    // Finds the markers in the picture without asking the view where they are, so a Project() that
    // disagrees with the painting is noticed. The same default size is used for each Render, so
    // positions from before and after the drawing can be compared.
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
  // The ground length of one pixel, from the bar itself. It is compared rather than the bar's
  // length, because the bar may change to another round number of metres as the zoom changes.
  const double metresPerPixel = scale / view.ScaleBarPixels();
  const QPointF centre = view.Centre();

  QTest::keyClick(&view, Qt::Key_Plus);
  QCOMPARE(view.Zoom(), fitted + 1);
  // The scale bar follows: a pixel is half as many metres, and the bar
  // still takes at most a quarter of the map's width.
  QVERIFY(std::abs(view.ScaleBarMetres() / view.ScaleBarPixels() - metresPerPixel / 2) <
          1e-9 * metresPerPixel);
  // Together with the next line this holds the bar between a tenth and a quarter of the map's
  // width, so it is neither too long nor too short to read.
  QVERIFY(view.ScaleBarPixels() <= view.MapArea().width() / 4);
  QVERIFY(view.ScaleBarPixels() > view.MapArea().width() / 10);
  QTest::keyClick(&view, Qt::Key_Minus);
  QCOMPARE(view.Zoom(), fitted);
  QCOMPARE(view.ScaleBarMetres(), scale);
  QTest::keyClick(&view, Qt::Key_Right);
  // The centre is in world units, with x growing to the east and y to the south, so the Up key
  // makes y smaller.
  QVERIFY(view.Centre().x() > centre.x());
  QTest::keyClick(&view, Qt::Key_Up);
  QVERIFY(view.Centre().y() < centre.y());
  QTest::keyClick(&view, Qt::Key_Home);
  QCOMPARE(view.Centre(), centre);

  // A wheel notch over the last fix zooms one level and keeps it there.
  const QPointF last = *view.Project(track.back().lat, track.back().lng);
  // 120 is one notch: Qt gives wheel angles in eighths of a degree and a usual notch is 15
  // degrees. The pixel delta is left empty, as from a plain mouse. The event is sent directly
  // because the fix's position is not a whole pixel, which the helpers in QTest cannot express.
  QWheelEvent wheel(last, view.mapToGlobal(last), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&view, &wheel);
  QCOMPARE(view.Zoom(), fitted + 1);
  QVERIFY(Length(*view.Project(track.back().lat, track.back().lng) - last) < 0.01);

  // A drag moves the map with the pointer.
  const QPointF before = *view.Project(track.back().lat, track.back().lng);
  // From (200, 150) to (230, 170) is (30, 20), and the fix has to move by all of it: no pixels may
  // be lost to a threshold that tells a drag from a click.
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
  QTest::mouseMove(&view, QPoint(230, 170));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(230, 170));
  QVERIFY(Length(*view.Project(track.back().lat, track.back().lng) - before - QPointF(30, 20)) <
          0.01);
}

void TestTrackMap::mbtilesDrawnInTheirPlaceAndZoomRange() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Hong Kong is in XYZ tile 6/3 at zoom 3 (x = 0.817 * 8, y = 0.436 * 8):
  // TMS row 8 - 1 - 3 = 4. The tile south of it (XYZ row 4, TMS row 3) is
  // green, so a file read without the flip would show green here.
  const QColor red(220, 30, 30), green(30, 200, 30), blue(30, 30, 220);
  const QString path = dir.filePath("test.mbtiles");
  // The blue tile is Hong Kong's at zoom 4: x = 0.817 * 16 is in column 13 and y = 0.436 * 16 in
  // XYZ row 6, so the TMS row is 16 - 1 - 6 = 9.
  QVERIFY(MakeMbTiles(path, {{3, 6, 4, red}, {3, 6, 3, green}, {4, 13, 9, blue}}, "3", "4"));
  const QByteArray before = ReadAll(path);

  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  QVERIFY2(window.OpenMapFile(path), qPrintable(window.MapNote()));
  QVERIFY2(window.MapNote().contains("zoom 3 to 4"), qPrintable(window.MapNote()));
  CTrackView& view = *window.View();
  view.SetTrack(HarbourTrack());
  view.resize(480, 420);
  const QPointF hongKong = mercator::Point(22.3, 114.17);

  // Each case is drawn by the same window, so it also shows that tiles of one level do not stay
  // behind at the next. At zoom 6 the zoom 4 tile is drawn four times as large, 1024 pixels wide,
  // and still covers the probe.
  struct Case {
    const char* name;
    double zoom;
    QColor colour;  // invalid: the built-in world
  } cases[] = {{"zoom 3", 3, red},
               {"zoom 4", 4, blue},
               {"zoom 2: below the range", 2, {}},
               // Past the deepest level, its tiles drawn larger.
               {"zoom 6: above the range", 6, blue}};
  for (const Case& c : cases) {
    view.SetView(hongKong, c.zoom);
    const QImage image = Render(view);
    // Beside the route, which is drawn over the tiles.
    const QPointF beside = *view.Project(22.3, 114.17) + QPointF(20, 0);
    const QColor pixel = At(image, beside);
    if (c.colour.isValid()) {
      QVERIFY2(Distance(pixel, c.colour) < 10, qPrintable(QString(c.name) + " " + pixel.name()));
      QVERIFY(view.TilesDrawn() > 0);
    } else {
      QCOMPARE(view.TilesDrawn(), 0);
      QVERIFY2(WorldShare(image, beside) > 0.5, c.name);
    }
  }
  // Centred on the line between tile rows 3 and 4 at zoom 3: red above,
  // the green tile south of it below, and the world in the tile east of
  // Hong Kong's, which the file lacks.
  view.SetView(QPointF(6.5, 4.0) / 8, 3);
  const QImage image = Render(view);
  // The pixel where the world's top left corner would be, far outside the image: the centre lies
  // 6.5 * 256 = 1664 pixels right of it and 4 * 256 = 1024 below. From there a position in tile
  // units times 256 is a pixel, so the first two probes are 0.2 * 256, about 51 pixels, above and
  // below the centre, and the third about 179 to the right, in column 7.
  const QPointF origin = view.MapArea().center() - QPointF(6.5, 4.0) * 256;
  const QPointF probes[] = {origin + QPointF(6.5, 3.8) * 256, origin + QPointF(6.5, 4.2) * 256,
                            origin + QPointF(7.2, 3.8) * 256};
  for (const QPointF& probe : probes) QVERIFY(view.MapArea().contains(probe));
  QVERIFY2(Distance(At(image, probes[0]), red) < 10, qPrintable(At(image, probes[0]).name()));
  QVERIFY2(Distance(At(image, probes[1]), green) < 10, qPrintable(At(image, probes[1]).name()));
  QVERIFY(WorldShare(image, probes[2]) > 0.5);
  // Remembered: a new window opens the same file; Map file... opens the
  // one the chooser gives.
  CTrackWindow again;
  // The cast gives null when the source is missing or of another kind, so this checks the kind as
  // well as the path.
  auto* restored = qobject_cast<CMbTilesSource*>(again.MapSource());
  QVERIFY(restored != nullptr && restored->Path() == path);
  const QString copy = dir.filePath("copy.mbtiles");
  QVERIFY(QFile::copy(path, copy));
  // Takes the place of the file dialog, which would block a test. The last parameter tells saving
  // from opening.
  again.SetFileChooser([&](QWidget*, const QString&, const QString&, bool) { return copy; });
  again.OnMapFile();
  restored = qobject_cast<CMbTilesSource*>(again.MapSource());
  QVERIFY(restored != nullptr && restored->Path() == copy);

  // Read only: the file is as it was, with nothing made beside it.
  QCOMPARE(ReadAll(path), before);
  QVERIFY(!QFile::exists(path + "-wal") && !QFile::exists(path + "-journal"));
}

void TestTrackMap::badMapFilesGiveAMessage_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("why");
  QTest::newRow("truncated") << "truncated"
                             << "cannot be used as a map file";
  QTest::newRow("SQLite without MBTiles tables") << "other"
                                                 << "no MBTiles metadata and tiles";
  QTest::newRow("text") << "text"
                        << "no SQLite database";
  QTest::newRow("missing") << "missing"
                           << "not there";
  QTest::newRow("no tiles, no zoom range") << "empty"
                                           << "holds no tiles";
}

void TestTrackMap::badMapFilesGiveAMessage() {
  QFETCH(QString, kind);
  QFETCH(QString, why);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString good = dir.filePath("good.mbtiles");
  // All 16 x 16 tiles of zoom 4, so the file is big enough to be cut and wherever the view looks
  // at that zoom there is a tile. With the grid full, it does not matter that y counts from the
  // bottom.
  std::vector<MbTile> tiles;
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 16; ++y) tiles.push_back({4, x, y, QColor(x * 16, y * 16, 100)});
  }
  QVERIFY(MakeMbTiles(good, tiles, "4", "4"));
  const QString bad = dir.filePath("bad.mbtiles");
  // Makes the damaged file. For "missing" none of the branches runs, so bad.mbtiles does not
  // exist. In the branches that use SQLite, db is closed at the end of the block, before the
  // window opens the file.
  if (kind == "truncated") {
    const QByteArray bytes = ReadAll(good);
    QVERIFY(bytes.size() > 20000);
    // The first third still begins with SQLite's header, so the file looks like a database and the
    // damage shows only when it is read further.
    QVERIFY(WriteFile(bad, bytes.left(bytes.size() / 3)));
  } else if (kind == "other") {
    sqlite3* raw = nullptr;
    sqlite3_open(QFile::encodeName(bad).constData(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    QCOMPARE(
        sqlite3_exec(raw, "CREATE TABLE drivingroute (devIDNO text)", nullptr, nullptr, nullptr),
        SQLITE_OK);
  } else if (kind == "text") {
    QVERIFY(WriteFile(bad, "No,devIDNO,datetime\r\n"));
  } else if (kind == "empty") {
    sqlite3* raw = nullptr;
    sqlite3_open(QFile::encodeName(bad).constData(), &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    QCOMPARE(sqlite3_exec(raw,
                          "CREATE TABLE metadata (name text, value text);"
                          "CREATE TABLE tiles (zoom_level integer, tile_column integer,"
                          " tile_row integer, tile_data blob);",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
  }

  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  QVERIFY(window.OpenMapFile(good));
  // The good file's source. After the refusal the window has to hold this same object, so a failed
  // opening may not drop the old source before the new one is known to work.
  CTileSource* before = window.MapSource();
  window.View()->SetTrack(HarbourTrack());
  QVERIFY(!window.OpenMapFile(bad));
  QVERIFY2(window.MapNote().contains("bad.mbtiles cannot be used as a map file"),
           qPrintable(window.MapNote()));
  QVERIFY2(window.MapNote().contains(why), qPrintable(window.MapNote()));
  // The map stays as it was, and a truncated file that opened anyway never
  // takes the view down: every tile of it is read.
  QCOMPARE(window.MapSource(), before);
  if (kind == "truncated") {
    CMbTilesSource damaged;
    QString error;
    // Opening a cut file may fail or succeed; both are fine here. If it succeeds, reading the
    // tiles must not crash, whatever they give back.
    if (damaged.Open(bad, &error)) {
      for (int x = 0; x < 16; ++x) {
        for (int y = 0; y < 16; ++y) damaged.Tile({4, x, y});
      }
    }
  }
  // Draws from the good file at its one zoom level, to show that the kept source still works and
  // is not just still set.
  window.View()->SetView(mercator::Point(22.3, 114.17), 4);
  const QImage image = Render(*window.View());
  QVERIFY(window.View()->TilesDrawn() > 0);
  QVERIFY(!image.isNull());
}

void TestTrackMap::tileServerAskedOnlyOnceSetAndCached() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  TileServer server;
  QVERIFY(server.Listen());
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"),
                    "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n"
                    "1,A1,2020-02-25 07:15:32,22.32,114.17,30,1,1,0\r\n"
                    "2,A1,2020-02-25 07:25:32,22.24,114.17,30,1,1,0\r\n"));
  const QString cache = dir.filePath("cache");

  CTrackWindow window;
  window.SetTileCacheFolder(cache);
  window.SetSources({{"A1", dir.filePath("gps_A1.csv")}});
  window.show();
  // The CSV is read in the background. The view is placed only after that, so that the arriving
  // track cannot change the part of the map the test counts tiles for.
  QTRY_VERIFY(!window.IsReading());
  CTrackView& view = *window.View();
  view.SetView(mercator::Point(22.28, 114.17), 11);
  Render(view);
  // No URL: nothing is asked of anyone.
  QTest::qWait(200);
  QVERIFY(server.requests.isEmpty());
  QVERIFY(window.MapSource() == nullptr);

  // An address without {x} is refused; the map stays the world.
  QVERIFY(!window.SetTileServer("http://127.0.0.1:1/tiles.png", ""));
  QVERIFY(window.MapNote().contains("{z}, {x} and {y}"));

  QVERIFY(window.SetTileServer(server.UrlTemplate(), "Tiles by test"));
  QCOMPARE(CAppSettings().Text(Setting::kTileUrl), server.UrlTemplate());
  const QSet<QString> expected = TilesInView(view);
  // Fewer tiles would make the checks on overlapping requests and on the cache say little.
  QVERIFY(expected.size() >= 4);
  QTRY_COMPARE(view.TilesDrawn(), int(expected.size()));
  QSet<QString> asked;
  for (const TileServer::Request& request : server.requests) {
    asked << request.path;
    QCOMPARE(request.userAgent, QByteArray("Tarnwick/1.0.0.1"));
  }
  // The set shows that the tiles in view and no others were asked for; the count below adds that
  // each was asked for once.
  QCOMPARE(asked, expected);
  QCOMPARE(server.requests.size(), int(expected.size()));
  QVERIFY2(server.mostPending <= CTileServerSource::kMaxRequests,
           qPrintable(QString::number(server.mostPending)));
  // The tiles and the attribution are drawn.
  const QImage image = Render(view);
  const QPointF beside = *view.Project(22.32, 114.17) + QPointF(20, 0);
  QVERIFY2(Distance(At(image, beside), server.colour) < 10, qPrintable(At(image, beside).name()));
  // The lower right corner of the map, where the attribution stands. Its letters are thin and
  // blended with the ground, so a few dark pixels within a wide tolerance are enough.
  const QRectF corner(view.MapArea().right() - 60, view.MapArea().bottom() - 14, 58, 12);
  QVERIFY(CountNear(image, corner, QColor(40, 40, 40), 60) > 5);

  // Another source on the same cache: the same tiles without a request.
  const int before = int(server.requests.size());
  // A new object has nothing in memory, so the tiles can only come from the cache folder it shares
  // with the first source. The second view takes the same size, centre and zoom, so it needs just
  // the tiles already fetched.
  CTileServerSource again(server.UrlTemplate(), "Tiles by test", cache);
  CTrackView second;
  second.SetTrack(view.Track());
  second.resize(view.size());
  second.SetView(view.Centre(), view.Zoom());
  second.SetTileSource(&again);
  QTRY_COMPARE(second.TilesDrawn(), int(expected.size()));
  QCOMPARE(int(server.requests.size()), before);

  // Setting no address turns the server off for good.
  QVERIFY(window.SetTileServer("", ""));
  QVERIFY(window.MapSource() == nullptr);
  // One level deeper needs tiles that were never fetched. Were the server still in use, the cache
  // could not hide it and the count would rise.
  view.ZoomBy(1, view.MapArea().center());
  QTest::qWait(200);
  QCOMPARE(int(server.requests.size()), before);
}

void TestTrackMap::tileServerFailuresShowTheWorld() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  struct Case {
    const char* name;
    bool silent;
  } cases[] = {{"404 for one tile", false}, {"a server that never answers", true}};
  for (const Case& c : cases) {
    TileServer server;
    QVERIFY(server.Listen());
    server.silent = c.silent;
    CTrackView view;
    view.SetTrack(HarbourTrack());
    view.resize(480, 420);
    view.SetView(mercator::Point(22.3, 114.17), 8);
    const QSet<QString> expected = TilesInView(view);
    // The tile under Hong Kong at zoom 8: x = 0.8171 * 256, y = 0.4358 * 256.
    const QString missing = QStringLiteral("/8/209/111.png");
    QVERIFY(expected.contains(missing));
    server.notFound << missing;
    // The case's name doubles as the cache folder, so no case finds tiles that another one stored.
    CTileServerSource source(server.UrlTemplate(), QString(), dir.filePath(c.name));
    view.SetTileSource(&source);
    if (c.silent) {
      // Nothing arrives, the view goes on: it zooms and draws the world,
      // with no more than a few requests waiting.
      QTRY_COMPARE(int(server.requests.size()), CTileServerSource::kMaxRequests);
      view.ZoomBy(0.2, view.MapArea().center());
      const QImage image = Render(view);
      QCOMPARE(view.TilesDrawn(), 0);
      QVERIFY(source.RequestsInFlight() <= CTileServerSource::kMaxRequests);
      QVERIFY(WorldShare(image, *view.Project(22.3, 114.17) + QPointF(20, 0)) > 0.5);
      QTest::qWait(100);
      QCOMPARE(int(server.requests.size()), CTileServerSource::kMaxRequests);
      continue;
    }
    // The missing tile does not hold up the others: all but one are drawn, and just one counts as
    // failed.
    QTRY_COMPARE(view.TilesDrawn(), int(expected.size()) - 1);
    QCOMPARE(source.FailedTiles(), 1);
    // Where the missing tile belongs, the world.
    const QImage image = Render(view);
    const QPointF beside = *view.Project(22.3, 114.17) + QPointF(20, 0);
    QVERIFY(WorldShare(image, beside) > 0.5);
    // It is not asked for again.
    const int asked = int(server.requests.size());
    // A pixel's move makes the view paint, and so look for its tiles, once more. The wait leaves
    // time for a request that should not come.
    view.PanBy(QPointF(1, 0));
    QTest::qWait(100);
    QCOMPARE(int(server.requests.size()), asked);
  }
}

void TestTrackMap::tilesAreDecodedAsPicturesOnly_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("usable");
  const QColor red(220, 30, 30);
  QTest::newRow("PNG") << Png(red) << true;
  QTest::newRow("JPEG") << Picture(red, 256, "JPEG") << true;
  QTest::newRow("WebP") << Picture(red, 256, "WEBP") << true;
  QTest::newRow("512 px PNG, scaled") << Picture(red, 512, "PNG") << true;
  // Both sides of the size limit: 2048 pixels is still taken and scaled down, 4200 is refused.
  QTest::newRow("2048 px PNG, the largest") << Picture(red, 2048, "PNG") << true;
  QTest::newRow("4200 px PNG") << Picture(red, 4200, "PNG") << false;
  QTest::newRow("SVG") << QByteArray(
                              "<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256'>"
                              "<rect width='256' height='256' fill='red'/></svg>")
                       << false;
  QTest::newRow("GIF") << Picture(red, 256, "GIF") << false;
  QTest::newRow("HTML") << QByteArray("<html><body>Service unavailable</body></html>") << false;
  // Starts like a PNG, so it passes a look at the first bytes and has to be refused by the
  // decoding itself.
  QTest::newRow("PNG signature, then nothing") << QByteArray("\x89PNG\r\n\x1a\n") << false;
  QTest::newRow("empty") << QByteArray() << false;
}

void TestTrackMap::tilesAreDecodedAsPicturesOnly() {
  QFETCH(QByteArray, bytes);
  QFETCH(bool, usable);
  if (QByteArray(QTest::currentDataTag()) == "WebP" && !CanDecode(TileFormat::kWebp)) {
    QSKIP("no WebP image plugin (Debian: qt6-image-formats-plugins)");
  }
  QString why;
  const QImage tile = DecodeTile(bytes, &why);
  QCOMPARE(!tile.isNull(), usable);
  if (usable) {
    // Tiles of other sizes are scaled to 256 x 256, which the drawing can then count on. The
    // colour is given some room because JPEG and WebP do not keep it exactly.
    QCOMPARE(tile.size(), QSize(256, 256));
    QVERIFY2(Distance(tile.pixelColor(128, 128), QColor(220, 30, 30)) < 20,
             qPrintable(tile.pixelColor(128, 128).name()));
  } else {
    QVERIFY(!why.isEmpty());
  }
}

void TestTrackMap::hostileServerTilesFailOnce() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A local picture in a colour nothing else has: an SVG tile that drew it
  // would put it on the map.
  const QColor local(255, 0, 255);
  const QString localPicture = dir.filePath("local.png");
  QVERIFY(WriteFile(localPicture, Png(local)));
  // Names the picture twice, as a plain path in href and as a file address in xlink:href, since
  // SVG readers differ in which one they follow.
  const QByteArray svg =
      "<svg xmlns='http://www.w3.org/2000/svg' "
      "xmlns:xlink='http://www.w3.org/1999/xlink' width='256' height='256'>"
      "<image width='256' height='256' href='" +
      QFile::encodeName(localPicture) + "' xlink:href='file://" + QFile::encodeName(localPicture) +
      "'/></svg>";
  struct Case {
    const char* name;
    QByteArray answer;
  } cases[] = {
      {"a PNG of 4200 x 4200 pixels", TileServer::Ok(Picture(QColor(0, 0, 255), 4200, "PNG"))},
      {"an SVG drawing a local file", TileServer::Ok(svg, "image/svg+xml")},
      {"a redirect to itself", {}},
  };
  for (const Case& c : cases) {
    TileServer server;
    QVERIFY(server.Listen());
    // An empty answer in the table stands for the redirect, which cannot be written there because
    // it has to repeat the path of each request.
    const bool redirect = c.answer.isEmpty();
    server.answer = [&](const QString& path, int) {
      return redirect ? "HTTP/1.1 302 Found\r\nLocation: " + path.toLatin1() +
                            "\r\nContent-Length: 0\r\n\r\n"
                      : c.answer;
    };
    CTrackView view;
    view.SetTrack(HarbourTrack());
    view.resize(480, 420);
    view.SetView(mercator::Point(22.3, 114.17), 8);
    const int inView = int(TilesInView(view).size());
    CTileServerSource source(server.UrlTemplate(), QString(), dir.filePath(c.name));
    view.SetTileSource(&source);
    QTRY_COMPARE(source.FailedTiles(), inView);
    // Each tile failed once for good: not asked again as the view
    // repaints and moves.
    const QImage image = Render(view);
    view.PanBy(QPointF(1, 0));
    QTest::qWait(150);
    QCOMPARE(view.TilesDrawn(), 0);
    // Counted again, because the move by a pixel may have brought another row or column of tiles
    // into view, and the note speaks of the tiles now in view.
    const int nowInView = int(TilesInView(view).size());
    // A redirect to the same path makes the client ask for it again, up to its limit: one first
    // request and kMaxRedirects more. The other answers are refused at once and get a single
    // request.
    const int most = redirect ? 1 + CTileServerSource::kMaxRedirects : 1;
    QVERIFY2(server.MostAskedForOnePath() <= most,
             qPrintable(QString("%1: %2").arg(c.name).arg(server.MostAskedForOnePath())));
    // This is the colour of the SVG's picture, and also the one Render fills the image with. Zero
    // such pixels means that the picture was not drawn and that the view painted its whole map
    // area.
    QCOMPARE(CountNear(image, view.MapArea(), local, 0), 0);
    QVERIFY2(view.TileNote().contains(QString("%1 of the tiles in view failed").arg(nowInView)),
             qPrintable(view.TileNote()));
  }
}

void TestTrackMap::mapFilesOfOtherTiles_data() {
  QTest::addColumn<QByteArray>("tile");
  QTest::addColumn<QByteArray>("format");  // empty: no format entry
  QTest::addColumn<QString>("refusal");    // empty: the file opens
  // The length is given because the bytes contain zeros, at which a QByteArray made from the bare
  // pointer would end.
  const QByteArray gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  QTest::newRow("vector tiles named pbf") << gzip << QByteArray("pbf") << "vector tiles";
  QTest::newRow("vector tiles, no format entry") << gzip << QByteArray() << "vector tiles";
  QTest::newRow("bare protocol buffer, no format entry")
      << QByteArray("\x1a\x05layer", 7) << QByteArray() << "vector tiles";
  QTest::newRow("SVG named svg") << QByteArray("<svg/>") << QByteArray("svg") << "not pictures";
  QTest::newRow("PNG, no format entry") << Png(QColor(30, 30, 220)) << QByteArray() << "";
  QTest::newRow("WebP") << Picture(QColor(30, 30, 220), 256, "WEBP") << QByteArray("webp") << "";
  // The format entry names pictures, so the file opens; the tile is too large only when it comes
  // to be decoded.
  QTest::newRow("a 5000 px PNG among them")
      << Picture(QColor(30, 30, 220), 5000, "PNG") << QByteArray("png") << "";
}

void TestTrackMap::mapFilesOfOtherTiles() {
  QFETCH(QByteArray, tile);
  QFETCH(QByteArray, format);
  QFETCH(QString, refusal);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath("tiles.mbtiles");
  // Hong Kong's tile at zoom 4.
  QVERIFY(MakeMbTiles(path, {{4, 13, 9, {}, tile}}, "4", "4",
                      format.isEmpty() ? nullptr : format.constData()));
  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  const bool opened = window.OpenMapFile(path);
  if (!refusal.isEmpty()) {
    QVERIFY(!opened);
    QVERIFY2(window.MapNote().contains(refusal), qPrintable(window.MapNote()));
    // The settings were cleared in init, so this window had no source before, and a refused file
    // must not leave one.
    QVERIFY(window.MapSource() == nullptr);
    return;
  }
  QVERIFY2(opened, qPrintable(window.MapNote()));
  CTrackView& view = *window.View();
  view.SetTrack(HarbourTrack());
  view.SetView(mercator::Point(22.3, 114.17), 4);
  const QImage image = Render(view);
  const QPointF beside = *view.Project(22.3, 114.17) + QPointF(20, 0);
  if (tile.size() > 1000000 || SniffTile(tile) == TileFormat::kPng) {
    // QImageReader::size() takes the size from the picture's header without decoding it, so a
    // row's tile can be measured against the limit cheaply. The oversized one ends the test here,
    // the other PNG goes on to the checks below.
    QBuffer buffer(&tile);
    const bool huge = QImageReader(&buffer).size().width() > kMaxTilePx;
    if (huge) {
      // Refused as a tile: the world shows, and nothing was kept of it.
      QCOMPARE(view.TilesDrawn(), 0);
      QVERIFY(WorldShare(image, beside) > 0.5);
      return;
    }
  }
  QCOMPARE(view.TilesDrawn(), 1);
  QVERIFY2(Distance(At(image, beside), QColor(30, 30, 220)) < 20,
           qPrintable(At(image, beside).name()));
}

void TestTrackMap::failedTilesAreAskedAgain() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  TileServer server;
  QVERIFY(server.Listen());
  // Busy the first time each tile is asked for.
  server.answer = [](const QString&, int n) {
    return n == 1 ? QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
                  : QByteArray();
  };
  CTrackView view;
  view.SetTrack(HarbourTrack());
  view.resize(480, 420);
  view.SetView(mercator::Point(22.3, 114.17), 8);
  const int inView = int(TilesInView(view).size());
  CTileServerSource source(server.UrlTemplate(), QString(), dir.filePath("cache"));
  // Long enough for the waiting state to be seen on the map, short enough not to hold up the
  // tests.
  source.SetFirstRetryMs(400);
  view.SetTileSource(&source);
  // On the map while they load, then while they wait to be asked again.
  QCOMPARE(view.TileNote(), QString("Loading %1 tiles...").arg(inView));
  QTRY_VERIFY2(view.TileNote().contains("failed (HTTP 503)"), qPrintable(view.TileNote()));
  QTRY_COMPARE(view.TilesDrawn(), inView);
  QCOMPARE(view.TileNote(), QString());
  QCOMPARE(server.MostAskedForOnePath(), 2);
  // Each tile was asked for twice: the 503 first, then the picture. With no path above 2, a total
  // of 2 * inView leaves no tile out.
  QCOMPARE(int(server.requests.size()), 2 * inView);
  QCOMPARE(source.FailedTiles(), 0);
}

void TestTrackMap::urlTemplates_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("tile");  // of 3/5/2; empty: refused
  QTest::addColumn<QString>("why");   // part of the refusal
  // Each accepted template is filled in for zoom 3, column 5, row 2. The subdomain is chosen by
  // column plus row: 7 % 3 = 1 gives b, the second of a, b and c, and with two names in a
  // {switch:} list 7 % 2 = 1 gives the second too. Names under .test are reserved, so none of
  // these hosts exists.
  QTest::newRow("{s} in the host: b for 5 + 2") << "http://{s}.tiles.test/{z}/{x}/{y}.png"
                                                << "http://b.tiles.test/3/5/2.png"
                                                << "";
  QTest::newRow("{switch:...} subdomains") << "https://{switch:t1,t2}.tiles.test/{z}/{x}/{y}.png"
                                           << "https://t2.tiles.test/3/5/2.png"
                                           << "";
  // Rows from the bottom: 2^3 - 1 - 2.
  QTest::newRow("{-y}") << "http://tiles.test/{z}/{x}/{-y}.png"
                        << "http://tiles.test/3/5/5.png"
                        << "";
  QTest::newRow("{r}") << "http://tiles.test/{z}/{x}/{y}{r}.png"
                       << "http://tiles.test/3/5/2.png"
                       << "";
  // x 101, y 010: digits 1 + 0, 0 + 2, 1 + 0 from the top bit down.
  QTest::newRow("{q}") << "http://tiles.test/q/{q}.jpeg"
                       << "http://tiles.test/q/121.jpeg"
                       << "";
  QTest::newRow("{quadkey}") << "http://tiles.test/{quadkey}"
                             << "http://tiles.test/121"
                             << "";
  QTest::newRow("ftp") << "ftp://tiles.test/{z}/{x}/{y}.png"
                       << ""
                       << "http or https";
  QTest::newRow("no host") << "http:///{z}/{x}/{y}.png"
                           << ""
                           << "http or https";
  QTest::newRow("no {y}") << "http://tiles.test/{z}/{x}.png"
                          << ""
                          << "needs {z}, {x} and {y}";
  QTest::newRow("unknown placeholder") << "http://tiles.test/{z}/{x}/{y}.png?key={apikey}"
                                       << ""
                                       << "{apikey}";
  QTest::newRow("empty subdomain list") << "http://{switch:}.tiles.test/{z}/{x}/{y}.png"
                                        << ""
                                        << "no subdomains";
}

void TestTrackMap::urlTemplates() {
  QFETCH(QString, url);
  QFETCH(QString, tile);
  QFETCH(QString, why);
  QString error;
  const bool valid = CTileServerSource::IsValidTemplate(url, &error);
  // Without TLS support in Qt an https address is refused whatever else it says, so the rows with
  // one expect that message.
  if (url.startsWith("https") && !QSslSocket::supportsSsl()) {
    QVERIFY(!valid && error.contains("TLS"));
    return;
  }
  QVERIFY2(valid == !tile.isEmpty(), qPrintable(error));
  if (!valid) {
    QVERIFY2(error.contains(why), qPrintable(error));
    return;
  }
  CTileServerSource source(url, QString(), QString());
  QCOMPARE(source.TileUrl({3, 5, 2}).toString(), tile);
}

void TestTrackMap::templatePartsReachTheServer() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  TileServer server;
  QVERIFY(server.Listen());
  QString url = server.UrlTemplate();
  // The path now has five parts when split at the slashes: the empty one before the first, the
  // subdomain, zoom, column and row. The checks below rely on this order.
  url.replace("/{z}/{x}/{y}.png", "/{s}/{z}/{x}/{-y}{r}.png");
  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  CTrackView& view = *window.View();
  view.SetTrack(HarbourTrack());
  view.resize(480, 420);
  // Zoom 20 is past the server's deepest level: zoom 19's tiles, larger.
  window.SetTileServer(QString(), QString());
  Render(view);
  view.SetView(mercator::Point(22.3, 114.17), 20);
  QVERIFY2(window.SetTileServer(url, QString()), qPrintable(window.MapNote()));
  // The first wait ends with one tile drawn; the empty note then says that none in view is loading
  // or failed, so the list of requests is complete.
  QTRY_VERIFY(view.TilesDrawn() > 0);
  QTRY_COMPARE(view.TileNote(), QString());
  QVERIFY(!server.requests.isEmpty());
  const int n = 1 << 19;
  const int x = int(std::floor(mercator::X(114.17) * n)),
            y = int(std::floor(mercator::Y(22.3) * n));
  bool hongKongAsked = false;
  for (const TileServer::Request& request : server.requests) {
    const QStringList parts = request.path.split('/');
    QVERIFY2(parts.size() == 5 && parts[2] == "19", qPrintable(request.path));
    // Turns the row counted from the bottom back into an XYZ row, as n - 1 - row, so that it can
    // be compared with y and used in the sum for the subdomain. Had {r} left anything behind,
    // toInt would give 0 and the checks would fail.
    const int tx = parts[3].toInt(), ty = n - 1 - QString(parts[4]).remove(".png").toInt();
    const QString subdomain = QStringList{"a", "b", "c"}[(tx + ty) % 3];
    QCOMPARE(parts[1], subdomain);
    hongKongAsked = hongKongAsked || (tx == x && ty == y);
  }
  QVERIFY(hongKongAsked);
  const QImage image = Render(view);
  const QPointF beside = *view.Project(22.3, 114.17) + QPointF(20, 0);
  QVERIFY2(Distance(At(image, beside), server.colour) < 10, qPrintable(At(image, beside).name()));

  // https to a server that speaks plain http: the tiles fail, and the map
  // says so.
  if (QSslSocket::supportsSsl()) {
    // The same server and port, but the client now opens with a TLS greeting, which Read turns
    // away. Zoom 8 has not been shown from this server before, so its tiles have to be asked for.
    url = server.UrlTemplate().replace("http://", "https://");
    QVERIFY(window.SetTileServer(url, QString()));
    view.SetView(mercator::Point(22.3, 114.17), 8);
    QTRY_VERIFY2(view.TileNote().contains("failed"), qPrintable(view.TileNote()));
    QCOMPARE(view.TilesDrawn(), 0);
  }
}

void TestTrackMap::outsideTextIsPlainAndShort() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A name that, read as rich text, would draw a heading, a link and a
  // local picture in a colour nothing else has; then 20,000 characters.
  const QColor local(255, 0, 255);
  const QString localPicture = dir.filePath("local.png");
  QVERIFY(WriteFile(localPicture, Picture(local, 60, "PNG")));
  const QByteArray name = "<h1>Big</h1><a href='http://example.test/'>link</a><img src='file://" +
                          QFile::encodeName(localPicture) + "'>" + QByteArray(20000, 'W');
  const QString path = dir.filePath("named.mbtiles");
  QVERIFY(MakeMbTiles(path, {{4, 13, 9, QColor(30, 30, 220)}}, "4", "4"));
  // Replaces the name MakeMbTiles wrote; it is the text the window shows for an opened map file.
  QVERIFY(SetMetadata(path, "name", name));

  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  window.SetSources({{"A1", dir.filePath("<b>missing</b>.csv")}});
  QVERIFY2(window.OpenMapFile(path), qPrintable(window.MapNote()));
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QTRY_VERIFY(!window.IsReading());
  // Shown as written, the middle of the long name left out.
  QVERIFY2(window.MapNote().startsWith("Map file <h1>Big</h1><a href="),
           qPrintable(window.MapNote().left(200)));
  // The name alone is over 20,000 characters long, so this holds only if it is cut.
  QVERIFY(window.MapNote().size() < 200);
  QVERIFY2(window.Status().contains("<b>missing</b>.csv"), qPrintable(window.Status()));
  for (QLabel* label : window.findChildren<QLabel*>()) {
    // A QLabel guesses by default whether its text is rich text. Each label has to be set to plain
    // text, or a file name with tags in it would be drawn as markup.
    QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
  }
  // The window keeps its size, and nothing of the local picture shows.
  QVERIFY2(window.width() <= 1000, qPrintable(QString::number(window.width())));
  // The hint is checked as well as the width, because a label with a very long text asks for more
  // room even before the window gives it.
  QVERIFY(window.sizeHint().width() <= 1000);
  QImage shot(window.size(), QImage::Format_ARGB32);
  window.render(&shot);
  QCOMPARE(CountNear(shot, QRectF(shot.rect()), local, 0), 0);
}

void TestTrackMap::eachMapChoiceKeepsItsSetting() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath("tiles.mbtiles");
  QVERIFY(MakeMbTiles(path, {{4, 13, 9, QColor(30, 30, 220)}}, "4", "4"));
  // The address is only stored and read back in this test, so no server has to answer on it.
  const QString url = "http://127.0.0.1:1/{z}/{x}/{y}.png";
  // Tells which map a new window starts with. The window lives only for the call and reads the
  // settings afresh, so this checks what was remembered and not what the first window holds.
  auto shown = [&] {
    CTrackWindow window;
    window.SetTileCacheFolder(dir.filePath("cache"));
    if (qobject_cast<CMbTilesSource*>(window.MapSource()) != nullptr) return QString("file");
    if (qobject_cast<CTileServerSource*>(window.MapSource()) != nullptr) return QString("server");
    return window.MapSource() == nullptr ? QString("world") : QString("?");
  };
  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  QVERIFY(window.OpenMapFile(path));
  // The note names the host, not the template with its key.
  QVERIFY(window.SetTileServer(url + "?key=secret", "Test"));
  QCOMPARE(window.MapNote(), QString("Tile server 127.0.0.1"));
  QVERIFY(window.SetTileServer(url, "Test"));
  QCOMPARE(shown(), QString("server"));
  // No URL: the server is off, the file is still remembered.
  QVERIFY(window.SetTileServer("", ""));
  QVERIFY(window.MapSource() == nullptr);
  QCOMPARE(CAppSettings().Text(Setting::kMapFile), path);
  QCOMPARE(CAppSettings().Text(Setting::kTileUrl), QString());
  QCOMPARE(shown(), QString("world"));
  // With the file in use, clearing the URL leaves the file in use.
  QVERIFY(window.OpenMapFile(path));
  QVERIFY(window.SetTileServer(url, "Test"));
  window.SetFileChooser([&](QWidget*, const QString&, const QString&, bool) { return path; });
  window.OnMapFile();
  QCOMPARE(shown(), QString("file"));
  QCOMPARE(CAppSettings().Text(Setting::kTileUrl), url);
  QVERIFY(window.SetTileServer("", ""));
  // Clearing the address changes the map only if the server is the one in use. Here it is the
  // file, so the file stays, both in this window and in the next.
  QVERIFY(qobject_cast<CMbTilesSource*>(window.MapSource()) != nullptr);
  QCOMPARE(shown(), QString("file"));
  // The world button: no tiles, and both choices still remembered.
  QVERIFY(window.SetTileServer(url, "Test"));
  QPushButton* world = nullptr;
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    // The & marks the shortcut key and is part of the button's text, so it has to be in the
    // comparison.
    if (button->text() == "Built-in &world") world = button;
  }
  QVERIFY(world != nullptr);
  world->click();
  QVERIFY(window.MapSource() == nullptr);
  QCOMPARE(shown(), QString("world"));
  QCOMPARE(CAppSettings().Text(Setting::kMapFile), path);
  QCOMPARE(CAppSettings().Text(Setting::kTileUrl), url);
}

void TestTrackMap::fixesBeyondTheMapsEdge() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // North along Svalbard's meridian past where the map ends (85.05 N).
  QByteArray track = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
  // Three latitudes on each side of the map's end, which gives the 3 in the note. The fixes come a
  // minute apart, from 07:10 to 07:15.
  const double lats[] = {84.0, 84.5, 85.0, 85.5, 86.0, 86.5};
  for (int i = 0; i < 6; ++i) {
    track += QByteArray::number(i + 1) + ",A1,2020-02-25 07:1" + QByteArray::number(i) + ":00," +
             QByteArray::number(lats[i]) + ",15,20,1,1,0\r\n";
  }
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"), track));
  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  window.SetSources({{"A1", dir.filePath("gps_A1.csv")}});
  QTRY_VERIFY(!window.IsReading());
  CTrackView& view = *window.View();
  QCOMPARE(view.OffMapNote(), QString("3 fixes beyond 85.05\u00b0 north or south are off the map"));
  QVERIFY2(window.Status().endsWith("; " + view.OffMapNote()), qPrintable(window.Status()));
  Render(view);
  // Project gives no position beyond the map's end rather than one on its edge, so a fix out there
  // cannot be mistaken for a place on the map.
  QVERIFY(view.Project(85.0, 15));
  QVERIFY(!view.Project(85.5, 15));
  // The three fixes left on the map follow each other without a gap, so they make one piece.
  QCOMPARE(view.PieceCount(), 1);
  // Zoomed out so the map's top edge is in view: no route along it.
  view.SetView(mercator::Point(84.5, 15), 4);
  const QImage image = Render(view);
  QVERIFY(view.Project(85.0, 15)->y() > view.MapArea().top() + 20);
  const QPointF top = *view.Project(85.05, 15);
  // A strip of 20 x 6 pixels across the map's top edge at the track's longitude. If fixes beyond
  // the end were moved onto the edge, the route would run up to here in the colour of the file's
  // 20 km/h.
  const QRectF edge(top.x() - 10, top.y() - 3, 20, 6);
  QCOMPARE(CountNear(image, edge, CTrackView::SpeedColour(20), 20), 0);
  // And the map says so.
  QVERIFY(CountNear(image, QRectF(view.MapArea().topLeft(), QSizeF(200, 14)), QColor(40, 40, 40),
                    60) > 5);
}

void TestTrackMap::windowRemembersItsLayout() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A fix every minute for four hours; eight trips and stops.
  QByteArray track = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
  // Minute i becomes hour 8 + i / 60 and minute i % 60, so the last one, 239, is 11:59.
  for (int i = 0; i < 240; ++i) {
    track += QByteArray::number(i + 1) + ",A1,2020-02-25 " +
             QString("%1:%2:00")
                 .arg(8 + i / 60, 2, 10, QChar('0'))
                 .arg(i % 60, 2, 10, QChar('0'))
                 .toLatin1() +
             "," + QByteArray::number(22.3 + 0.0005 * i, 'f', 5) + ",114.17,30,1,1,0\r\n";
  }
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"), track));
  QByteArray trips =
      "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,"
      "distanceGpsKm,distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,"
      "clipped\r\n";
  // Two trips an hour: even i starts on the hour, odd i at half past. i = 5 is trip 6, from 10:30
  // to 10:59, which is 29 minutes or the 1740 seconds in the row.
  for (int i = 0; i < 8; ++i) {
    const QByteArray hour = QByteArray::number(8 + i / 2);
    const QByteArray from = i % 2 ? ":30:00" : ":00:00", to = i % 2 ? ":59:00" : ":29:00";
    trips += "A1," + QByteArray::number(i + 1) + ",2020-02-25 " + hour.rightJustified(2, '0') +
             from + ",2020-02-25 " + hour.rightJustified(2, '0') + to +
             ",1740,22.3,114.17,22.31,114.17,1,1,30,30,30,0,0\r\n";
  }
  QVERIFY(WriteFile(dir.filePath("trips.csv"), trips));
  const std::vector<TrackSource> sources = {{"A1", dir.filePath("gps_A1.csv")}};
  QPointF centre;
  double zoom = 0;
  QList<int> split;
  {
    CTrackWindow window;
    window.SetTileCacheFolder(dir.filePath("cache"));
    window.SetSources(sources);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(!window.IsReading());
    // At the default size the table shows at least five rows whole.
    QCOMPARE(window.size(), QSize(760, 720));
    QTableWidget* table = window.SpanTable();
    QCOMPARE(table->rowCount(), 8);
    int whole = 0;
    for (int row = 0; row < 8; ++row) {
      const QRect rect = table->visualRect(table->model()->index(row, 0));
      // A row counts only if all of it lies inside the visible part of the table; one cut off at
      // the bottom does not.
      if (table->viewport()->rect().contains(rect)) ++whole;
    }
    QVERIFY2(whole >= 5, qPrintable(QString::number(whole)));
    // Moved by hand: a size, a split and a view of its own.
    window.resize(900, 650);
    auto* splitter = window.findChild<QSplitter*>();
    QVERIFY(splitter != nullptr);
    QTRY_COMPARE(window.size(), QSize(900, 650));
    splitter->setSizes({300, 280});
    // Read back rather than taken from the request, because the splitter fits the sizes to the
    // room it has.
    split = splitter->sizes();
    // Were the table at its smallest height, a window that forgot the split could still come out
    // the same by chance.
    QVERIFY(split[1] > table->minimumHeight() + 30);
    // The anchor is off the middle, so this changes the centre as well as the zoom and both have
    // to be restored.
    window.View()->ZoomBy(1.5, window.View()->MapArea().center() + QPointF(30, 10));
    centre = window.View()->Centre();
    zoom = window.View()->Zoom();
    window.close();
  }
  CTrackWindow again;
  again.SetTileCacheFolder(dir.filePath("cache"));
  again.SetSources(sources);
  again.show();
  QVERIFY(QTest::qWaitForWindowExposed(&again));
  QTRY_VERIFY(!again.IsReading());
  QCOMPARE(again.size(), QSize(900, 650));
  // The split as it was, give or take the pixels the frame takes.
  const QList<int> sizes = again.findChild<QSplitter*>()->sizes();
  QVERIFY2(
      sizes.size() == 2 && std::abs(sizes[0] - split[0]) <= 4 && std::abs(sizes[1] - split[1]) <= 4,
      qPrintable(QString("%1 %2").arg(sizes.value(0)).arg(sizes.value(1))));
  // The window fits the view when it reads a track for the first time, so a stored view has to win
  // over that fit, also when the track arrives later.
  QVERIFY(!again.View()->FollowsTrack());
  QVERIFY(Length(again.View()->Centre() - centre) < 1e-12);
  QCOMPARE(again.View()->Zoom(), zoom);
  // Home fits the track again, and that is kept too.
  QTest::keyClick(again.View(), Qt::Key_Home);
  again.close();
  CTrackWindow third;
  third.SetSources(sources);
  // After Home the stored state is "follows the track" and not the fitted centre and zoom, so
  // another window fits for itself.
  QTRY_VERIFY(!third.IsReading());
  QVERIFY(third.View()->FollowsTrack());
  // A one-fix track: "1 fix".
  QVERIFY(WriteFile(dir.filePath("gps_B1.csv"),
                    "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n"
                    "1,B1,2020-02-25 07:15:32,22.32,114.17,30,1,1,0\r\n"));
  third.SetSources({{"B1", dir.filePath("gps_B1.csv")}});
  QTRY_VERIFY(!third.IsReading());
  QVERIFY2(third.Status().startsWith("1 fix, 2020-02-25 07:15:32"), qPrintable(third.Status()));
}

void TestTrackMap::tripsAndStopsFromTheRunsFiles() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Trip 1 drives north from 07:00 to 07:10, a stop of 20 minutes, trip 2
  // drives east from 07:30 to 07:40; a fix every minute.
  QByteArray track = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
  int no = 1;
  // Adds one line to the CSV, numbering them from 1 through no, which the lambda shares by
  // reference.
  auto add = [&](const char* time, double lat, double lng, double kmh) {
    track += QByteArray::number(no++) + ",A1,2020-02-25 " + time + "," +
             QByteArray::number(lat, 'f', 5) + "," + QByteArray::number(lng, 'f', 5) + "," +
             QByteArray::number(kmh) + ",1,1,0\r\n";
  };
  for (int i = 0; i <= 10; ++i) {
    add(QString("07:%1:00").arg(i, 2, 10, QChar('0')).toLatin1().constData(), 22.30 + 0.004 * i,
        114.10, 40);
  }
  // Minutes 11, 14, 17, 20, 23, 26 and 29: seven fixes at speed 0, the number that stops.csv gives
  // for the stop.
  for (int i = 11; i < 30; i += 3) {
    add(QString("07:%1:00").arg(i, 2, 10, QChar('0')).toLatin1().constData(), 22.34, 114.10, 0);
  }
  // Minute 30 is at longitude 114.10 and minute 40 at 114.14, so minute 35 is at 114.12, where the
  // hover check below looks.
  for (int i = 30; i <= 40; ++i) {
    add(QString("07:%1:00").arg(i, 2, 10, QChar('0')).toLatin1().constData(), 22.34,
        114.10 + 0.004 * (i - 30), 50);
  }
  QVERIFY(WriteFile(dir.filePath("gps_A1.csv"), track));
  // Another device's rows are left out; a byte-order mark as an
  // Excel-friendly run writes it (A1 needs no guard), and a cell quoted as
  // a spreadsheet saving the file may.
  QVERIFY(WriteFile(
      dir.filePath("trips.csv"),
      "\xEF\xBB\xBF"
      "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,distanceGpsKm,"
      "distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped\r\n"
      "\"A1\",2,2020-02-25 07:30:00,2020-02-25 07:40:00,600,22.34,114.1,22.34,114.14,4.1,4,50,"
      "50,11,0,0\r\n"
      "B7,1,2020-02-25 06:00:00,2020-02-25 06:10:00,600,48.1,11.5,48.2,11.5,11,11,60,60,11,0,0\r\n"
      "A1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.3,114.1,22.34,114.1,2.2,2,40,"
      "40,11,0,0\r\n"));
  QVERIFY(WriteFile(dir.filePath("stops.csv"),
                    "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped\r\n"
                    "A1,1,2020-02-25 07:10:00,2020-02-25 07:30:00,1200,22.34,114.1,7,0\r\n"));

  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  window.SetSources({{"A1", dir.filePath("gps_A1.csv")}});
  window.show();
  QTRY_VERIFY(!window.IsReading());
  QTableWidget* table = window.SpanTable();
  QVERIFY(table->isVisible());
  // In order of time, though trips.csv lists trip 2 first and another device in between. The
  // distances are the ones written in the file, not worked out again from the fixes.
  const QStringList rows[] = {
      {"Trip 1", "2020-02-25 07:00:00", "2020-02-25 07:10:00", "0:10", "2.2 km"},
      {"Stop 1", "2020-02-25 07:10:00", "2020-02-25 07:30:00", "0:20", ""},
      {"Trip 2", "2020-02-25 07:30:00", "2020-02-25 07:40:00", "0:10", "4.1 km"},
  };
  QCOMPARE(table->rowCount(), 3);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 5; ++column) {
      QCOMPARE(table->item(row, column)->text(), rows[row][column]);
    }
  }
  CTrackView& view = *window.View();
  QCOMPARE(view.Stops().size(), std::size_t(1));
  const double fitted = view.Zoom();

  // Labels: trip 1 where it starts, stop 1 ("Stop 1, 0:20"); trip 2 starts
  // where the stop is, and its label, which would cover the stop's, is
  // left out.
  Render(view, view.size());
  const std::vector<CLabelsItem::Placed> placed = view.Labels().PlacedLabels();
  QCOMPARE(placed.size(), std::size_t(2));
  // The label's number in the list given to the view, in the table's order: 0 is trip 1 and 1 is
  // stop 1.
  QCOMPARE(placed[0].label, std::size_t(0));
  QCOMPARE(placed[1].label, std::size_t(1));
  QVERIFY(!placed[0].box.intersects(placed[1].box));
  QVERIFY(placed[1].box.width() > QFontMetricsF(view.font()).horizontalAdvance("Stop 1, 0:20"));
  // A click on the stop's label chooses its row; on trip 1's start, its.
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, placed[1].box.center().toPoint());
  QCOMPARE(table->selectedRanges().value(0).topRow(), 1);
  // kT0 - 15 * 60 - 32 is 07:00:00, and ten minutes later, 07:10, the stop begins.
  QCOMPARE(view.Highlight()->first, kT0 - 15 * 60 - 32 + 10 * 60);
  // Unselecting brings back the whole track, and the view is drawn and projected anew before the
  // next click, as choosing a row changes the part of the map shown.
  table->clearSelection();
  Render(view, view.size());
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, view.Project(22.30, 114.10)->toPoint());
  QCOMPARE(table->selectedRanges().value(0).topRow(), 0);
  table->clearSelection();
  QCOMPARE(view.Zoom(), fitted);
  // Zoomed out and moved, the labels stay beside their places.
  view.ZoomBy(-1, view.MapArea().center() + QPointF(40, 0));
  Render(view, view.size());
  const std::vector<CLabelsItem::Placed> moved = view.Labels().PlacedLabels();
  QVERIFY(!moved.empty());
  // The anchor follows Project() even after the zoom, so the label belongs to its place on the map
  // and not to a fixed pixel.
  QVERIFY(Length(moved[0].anchor - *view.Project(22.30, 114.10)) < 1e-6);
  view.FitTrack();

  // Trip 2 chosen: drawn highlighted, trip 1 not, and the view fits it.
  table->selectRow(2);
  QVERIFY(view.Highlight());
  QCOMPARE(view.Highlight()->first, kT0 - 15 * 60 - 32 + 30 * 60 - 0);
  // Trip 2 runs along one parallel and takes less room than the whole track, so fitting it zooms
  // in.
  QVERIFY(view.Zoom() > fitted);
  QImage image = Render(view, view.size());
  const QPointF tripStart = *view.Project(22.34, 114.10);
  const QPointF tripEnd = *view.Project(22.34, 114.14);
  QVERIFY(view.MapArea().contains(tripStart) && view.MapArea().contains(tripEnd));
  // The middle of the trip, away from the markers and the stop's circle at its ends. The strip
  // checked there is 4 pixels wide and 16 high, across the line.
  const QPointF onTrip2 = (tripStart + tripEnd) / 2;
  QVERIFY(CountNear(image, QRectF(onTrip2 - QPointF(2, 8), QSizeF(4, 16)),
                    CTrackView::HighlightColour(), 30) > 0);
  // With the view fitted to trip 2, the middle of trip 1 may be outside the map; there is nothing
  // to check then.
  const std::optional<QPointF> onTrip1 = view.Project(22.32, 114.10);
  if (onTrip1 && view.MapArea().contains(*onTrip1)) {
    QCOMPARE(CountNear(image, QRectF(*onTrip1 - QPointF(8, 8), QSizeF(16, 16)),
                       CTrackView::HighlightColour(), 30),
             0);
  }

  // The stop: a circle around where it was, bigger for longer stops.
  QVERIFY(CountNear(image, QRectF(tripStart - QPointF(20, 20), QSizeF(40, 40)),
                    CTrackView::StopColour(), 40) > 0);
  // The radius is taken from the duration in seconds: a minute, twenty minutes and eight hours
  // must each give a larger circle than the one before.
  QVERIFY(CTrackView::StopRadius(60) < CTrackView::StopRadius(1200));
  QVERIFY(CTrackView::StopRadius(1200) < CTrackView::StopRadius(8 * 3600));

  // Hovering a fix tells its time and speed; far from the route, nothing.
  const QPointF fix35 = *view.Project(22.34, 114.12);
  // (2, 3) is under 4 pixels from the fix and still counts as on it; 40 pixels below is too far.
  QCOMPARE(view.FixTextAt(fix35 + QPointF(2, 3)), QString("2020-02-25 07:35:00, 50.0 km/h"));
  QCOMPARE(view.FixTextAt(fix35 + QPointF(0, 40)), QString());

  // A click on the speed strip puts the cursor on the fix of that time.
  const QRectF plot = view.SpeedStripPlot();
  // The strip covers the 40 minutes from 07:00 to 07:40, so 35 / 40 of its width is 07:35. Cutting
  // to a whole pixel moves the click slightly, so the fix may be a minute off.
  const QPoint click(int(plot.left() + plot.width() * 35.0 / 40), int(plot.center().y()));
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, click);
  QVERIFY(view.CursorFix() != nullptr);
  QVERIFY2(std::llabs(view.CursorFix()->time - (kT0 - 15 * 60 - 32 + 35 * 60)) <= 60,
           qPrintable(QString::number(view.CursorFix()->time - kT0)));
  image = Render(view, view.size());
  const QPointF cursor = *view.Project(view.CursorFix()->lat, view.CursorFix()->lng);
  QVERIFY(CountNear(image, QRectF(cursor - QPointF(14, 14), QSizeF(28, 28)),
                    CTrackView::CursorColour(), 40) > 10);

  // No row chosen: the whole track again.
  table->clearSelection();
  QVERIFY(!view.Highlight());

  // Save as PDF: one page with the device, the time range, the map with
  // its legend, and the table.
  const QString pdf = dir.filePath("track.pdf");
  // Gives the PDF's name only if the filter offers PDF, so the save cannot succeed unless the
  // window lists that format.
  window.SetFileChooser([&](QWidget*, const QString&, const QString& filter, bool) {
    return filter.contains("*.pdf") ? pdf : QString();
  });
  window.OnSavePicture();
  QVERIFY2(window.MapNote().startsWith("Saved "), qPrintable(window.MapNote()));
  QVERIFY(ReadAll(pdf).startsWith("%PDF-"));
  QProcess info;
  info.start("pdfinfo", {pdf});
  // If the program is not installed, the wait returns false and the test fails with this message
  // rather than passing unchecked.
  QVERIFY2(info.waitForFinished(30000) && info.exitCode() == 0,
           "pdfinfo (poppler-utils) is needed");
  const QString infoText = QString::fromUtf8(info.readAllStandardOutput());
  // The line's end is part of the pattern, so 10 or 12 pages would not pass for 1.
  QVERIFY2(QRegularExpression("Pages:\\s+1\\n").match(infoText).hasMatch(), qPrintable(infoText));
  QProcess text;
  // The last argument, "-", sends the text to standard output, and -layout keeps the table's
  // columns on their lines.
  text.start("pdftotext", {"-layout", pdf, "-"});
  QVERIFY2(text.waitForFinished(30000) && text.exitCode() == 0,
           "pdftotext (poppler-utils) is needed");
  const QString words = QString::fromUtf8(text.readAllStandardOutput());
  for (const char* expected : {"Track of A1", "2020-02-25 07:00:00 to 2020-02-25 07:40:00", "km/h",
                               "Trip 1", "Stop 1", "Trip 2", "4.1 km", "0:20"}) {
    QVERIFY2(words.contains(expected), qPrintable(QString(expected) + " not in:\n" + words));
  }
}

void TestTrackMap::savePictureWritesPngAndSvg() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  CTrackWindow window;
  window.SetTileCacheFolder(dir.filePath("cache"));
  QString answer;
  // Holds answer by reference, so each later assignment to it picks the name for the next save.
  window.SetFileChooser([&](QWidget*, const QString&, const QString&, bool forSaving) {
    return forSaving ? answer : QString();
  });
  window.View()->SetTrack(HarbourTrack());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QSize size = window.View()->size();

  answer = dir.filePath("track.png");
  window.OnSavePicture();
  QImage png(answer);
  QCOMPARE(png.size(), size);
  QVERIFY(png.pixelColor(window.View()->MapArea().center().toPoint()).isValid());
  // Finding the start marker shows that the picture holds the drawn map and not just an image of
  // the right size.
  const std::optional<QPointF> start =
      Centroid(png, CTrackView::StartColour(), window.View()->MapArea());
  QVERIFY(start);

  answer = dir.filePath("track.svg");
  window.OnSavePicture();
  QFile svg(answer);
  QVERIFY(svg.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&svg);
  int paths = 0;
  QString root;
  // atEnd() is also true after an error, so broken XML ends the loop early and is caught by the
  // hasError() check after it.
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement) {
      if (root.isEmpty()) root = xml.name().toString();
      if (xml.name() == QLatin1String("path") || xml.name() == QLatin1String("polyline")) ++paths;
    }
  }
  QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
  QCOMPARE(root, QString("svg"));
  // A drawing saved as one embedded picture would have next to no paths; this asks for real lines
  // and shapes.
  QVERIFY(paths > 10);

  // A name without an extension is written as PNG under the name with one.
  answer = dir.filePath("plain");
  window.OnSavePicture();
  QCOMPARE(QImage(dir.filePath("plain.png")).size(), size);
  // The name as typed must not appear beside the one with the extension.
  QVERIFY(!QFile::exists(answer));

  // A folder that is not there: the window says so.
  answer = dir.filePath("missing/track.png");
  // The folder is not made for the user; the failure goes into the same note that reports a
  // successful save.
  window.OnSavePicture();
  QVERIFY2(window.MapNote().startsWith("Cannot write"), qPrintable(window.MapNote()));
}

// Makes a main() with a QApplication, which widgets need. The generated file is included after it
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestTrackMap)
#include "test_trackmap.moc"
