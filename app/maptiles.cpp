/*
 * Supplies map tiles as decoded pictures from two kinds of source: a local MBTiles database and an
 * http tile server. Both answer Tile() at once, with a picture or a null image, and both pass raw
 * bytes through DecodeTile, which settles format, size limit and scaling. The database source
 * reads within the call, once Open has succeeded, and remembers the keys that gave nothing. The
 * server source queues the key, returns null and emits TilesArrived when a reply ends or a retry
 * is due, so its caller must ask again then. Decoded pictures are kept by key in a cache bounded
 * by cost, so one may drop out and be fetched anew.
 */
#include "app/maptiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "db/sqlitedb.h"

namespace {

// The length goes along because a string_view need not end in a zero byte.
QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Leaves *zoom untouched on failure, so the caller's default stands. " 14 " gives 14; "14.5", an
// empty text and 31 are refused. The limit of 30 also keeps 1 << zoom, used for row numbers below,
// within a 32-bit int.
bool ParseZoom(const std::string& text, int* zoom) {
  bool ok = false;
  const int value = QString::fromStdString(text).trimmed().toInt(&ok);
  if (!ok || value < 0 || value > 30) return false;
  *zoom = value;
  return true;
}

}  // namespace

// Goes by the leading bytes alone, so a wrong format name in a file's metadata or a reply's
// headers has no effect on decoding.
TileFormat SniffTile(const QByteArray& bytes) {
  if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return TileFormat::kPng;
  if (bytes.startsWith("\xff\xd8\xff")) return TileFormat::kJpeg;
  // RIFF also opens other kinds of file, such as WAV; the four bytes after it are a length, and
  // the kind follows at offset 8. Hence the minimum of 12 bytes.
  if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
    return TileFormat::kWebp;
  }
  // Vector tiles: gzip, or a bare protocol buffer whose first field is a
  // layer (field 3, length-delimited).
  if (bytes.startsWith("\x1f\x8b") || bytes.startsWith("\x1a")) return TileFormat::kVector;
  return TileFormat::kUnknown;
}

// The answer depends on the Qt image plugins installed. The list is fetched once, so a plugin
// added while the program runs is not noticed.
bool CanDecode(TileFormat format) {
  static const QList<QByteArray> supported = QImageReader::supportedImageFormats();
  switch (format) {
    case TileFormat::kPng:
      return supported.contains("png");
    case TileFormat::kJpeg:
      return supported.contains("jpeg");
    case TileFormat::kWebp:
      return supported.contains("webp");
    default:
      return false;
  }
}

// Returns a picture of exactly kTilePx by kTilePx, or a null image with the reason in *why. *why
// is left alone on success and must not be null.
QImage DecodeTile(const QByteArray& bytes, QString* why) {
  const TileFormat format = SniffTile(bytes);
  // Vector and unknown tiles also come out as "webp" here, but CanDecode turns them away before
  // the name is used.
  const char* name = format == TileFormat::kPng    ? "png"
                     : format == TileFormat::kJpeg ? "jpeg"
                                                   : "webp";
  if (!CanDecode(format)) {
    *why = QStringLiteral("a tile is no PNG, JPEG or WebP picture");
    return QImage();
  }
  // Only the decoder of the format the bytes start with: never one that
  // reads drawings (SVG), which may point at local files.
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, name);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  // Asks for the size before any pixels are decoded, so that a small file claiming huge dimensions
  // is turned away before memory is taken for it.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    *why = QStringLiteral("a tile cannot be read");
    return QImage();
  }
  if (size.width() > kMaxTilePx || size.height() > kMaxTilePx) {
    *why = QStringLiteral("a tile is %1 x %2 pixels, more than %3")
               .arg(size.width())
               .arg(size.height())
               .arg(kMaxTilePx);
    return QImage();
  }
  // Scaling is handed to the reader, so that a decoder able to scale while reading need not build
  // the full picture first.
  if (size != QSize(kTilePx, kTilePx)) reader.setScaledSize(QSize(kTilePx, kTilePx));
  QImage image = reader.read();
  if (image.isNull()) {
    *why = QStringLiteral("a tile cannot be read (") + reader.errorString() + QStringLiteral(")");
    return image;
  }
  // Holds the size promised to callers whatever read() gave; the aspect ratio is ignored, so a
  // picture that is not square is stretched.
  if (image.size() != QSize(kTilePx, kTilePx)) {
    image = image.scaled(kTilePx, kTilePx, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

CMbTilesSource::CMbTilesSource(QObject* parent) : CTileSource(parent) {}

CMbTilesSource::~CMbTilesSource() {
  tileQuery_.reset();  // finalized before its connection closes
  if (db_ != nullptr) db_->Close();
}

// Each step relies on the one before: the tables must be there before the metadata is read, and
// the zoom range is taken from the tiles only where the metadata left a gap. On failure *error
// holds the whole message and the source has no query, so Tile() returns null.
bool CMbTilesSource::Open(const QString& path, QString* error) {
  const QString shown = QDir::toNativeSeparators(path);
  // The reason arrives as a finished text, because db_, which many reasons are read from, is gone
  // once this returns. The query is dropped before its connection.
  auto fail = [&](const QString& why) {
    *error = shown + QStringLiteral(" cannot be used as a map file: ") + why;
    tileQuery_.reset();
    db_.reset();
    return false;
  };
  if (!QFile::exists(path)) return fail(QStringLiteral("the file is not there"));
  db_ = std::make_unique<SQLiteDb>();
  if (!db_->OpenReadOnly(QFile::encodeName(path).toStdString())) {
    return fail(QStringLiteral("it is no SQLite database (") +
                QString::fromStdString(db_->GetOpenError()) + QStringLiteral(")"));
  }
  QString why, format;
  bool haveMin = false, haveMax = false;
  if (!CheckTables(&why) || !ReadMetadata(&format, &haveMin, &haveMax, &why) ||
      !CheckTileFormat(format, &why) || !ZoomRangeOfTiles(haveMin, haveMax, &why)) {
    return fail(why);
  }
  // Catches metadata that contradicts itself, such as minzoom 5 with maxzoom 3.
  if (maxZoom_ < minZoom_) return fail(QStringLiteral("its zoom range is empty"));
  // Prepared once and run again for each tile. The casts matter because the values are bound as
  // text: in a column declared without a type, SQLite never finds the text '5' equal to the number
  // 5.
  tileQuery_ = db_->ExecQuery(
      "SELECT tile_data FROM tiles WHERE zoom_level = CAST(?1 AS INTEGER) AND "
      "tile_column = CAST(?2 AS INTEGER) AND tile_row = CAST(?3 AS INTEGER)");
  if (tileQuery_ == nullptr || !tileQuery_->IsPrepared()) {
    return fail(QString::fromStdString(db_->GetErrorMsg()));
  }
  path_ = path;
  // For a file whose metadata has no name: "alps.v2.mbtiles" is shown as "alps.v2".
  if (name_.isEmpty()) name_ = QFileInfo(path).completeBaseName();
  // Both are keyed by tile alone, so entries from a file opened earlier would pass for this one's.
  decoded_.clear();
  missing_.clear();
  return true;
}

// Reads the connection's latest error, so it must be called while db_ is open and before another
// statement runs on it.
QString CMbTilesSource::Damaged() const {
  return QStringLiteral("the file is damaged (") + QString::fromStdString(db_->GetErrorMsg()) +
         QStringLiteral(")");
}

// The two tables an MBTiles file has, with the columns this reads.
bool CMbTilesSource::CheckTables(QString* why) {
  for (const char* sql :
       {"SELECT name, value FROM metadata LIMIT 1",
        "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles LIMIT 1"}) {
    std::unique_ptr<SQLiteStatement> probe = db_->ExecQuery(sql);
    if (probe == nullptr || !probe->IsPrepared()) {
      *why = QStringLiteral("it has no MBTiles metadata and tiles tables (") +
             QString::fromStdString(db_->GetErrorMsg()) + QStringLiteral(")");
      return false;
    }
    // Preparing checks only that the tables and columns exist; a step reads actual pages and so
    // finds damage. Its result is not tested, since an empty table is no error: Failed() tells the
    // two apart.
    probe->Step();
    if (probe->Failed()) {
      *why = Damaged();
      return false;
    }
  }
  return true;
}

// Names that are absent leave their outputs as they were, which is how the caller learns that a
// zoom limit is still to be found. If a name occurs twice, the later row counts.
bool CMbTilesSource::ReadMetadata(QString* format, bool* haveMin, bool* haveMax, QString* why) {
  minZoom_ = 0;
  // Below minZoom_, so the range counts as empty until the metadata or ZoomRangeOfTiles fills it.
  maxZoom_ = -1;
  std::unique_ptr<SQLiteStatement> metadata = db_->ExecQuery("SELECT name, value FROM metadata");
  while (metadata != nullptr && metadata->Step()) {
    const std::string name = metadata->GetColumnText(0);
    const std::string value = metadata->GetColumnText(1);
    if (name == "minzoom") *haveMin = ParseZoom(value, &minZoom_);
    if (name == "maxzoom") *haveMax = ParseZoom(value, &maxZoom_);
    if (name == "name") name_ = FromUtf8(value);
    if (name == "attribution") attribution_ = FromUtf8(value);
    if (name == "format") *format = FromUtf8(value).trimmed().toLower();
  }
  // Step() returns false both at the last row and on an error; only here is a read that broke off
  // told from a complete one.
  if (metadata == nullptr || metadata->Failed()) {
    *why = Damaged();
    return false;
  }
  return true;
}

// The format the metadata names, or without one what the first tile is.
bool CMbTilesSource::CheckTileFormat(const QString& format, QString* why) {
  TileFormat kind = TileFormat::kUnknown;
  if (format == QLatin1String("png")) kind = TileFormat::kPng;
  if (format == QLatin1String("jpg") || format == QLatin1String("jpeg")) kind = TileFormat::kJpeg;
  if (format == QLatin1String("webp")) kind = TileFormat::kWebp;
  if (format == QLatin1String("pbf") || format == QLatin1String("mvt")) kind = TileFormat::kVector;
  // Bytes are looked at only when no format is named. A file that names png but holds JPEG tiles
  // passes here and still draws, since DecodeTile judges each tile by its own bytes.
  if (format.isEmpty()) {
    std::unique_ptr<SQLiteStatement> first = db_->ExecQuery("SELECT tile_data FROM tiles LIMIT 1");
    if (first != nullptr && first->Step()) {
      int length = 0;
      const void* data = first->GetColumnBlob(0, length);
      if (data != nullptr && length > 0) {
        kind = SniffTile(QByteArray(static_cast<const char*>(data), length));
      }
    } else if (first == nullptr || first->Failed()) {
      *why = Damaged();
      return false;
    } else {
      return true;  // no tiles: the zoom range says so
    }
  }
  if (kind == TileFormat::kVector) {
    *why = QStringLiteral(
        "its tiles are vector tiles (pbf), which cannot be drawn; use a file of "
        "PNG, JPEG or WebP tiles");
    return false;
  }
  // Comes before the general refusal below: WebP is a picture format, and here the remedy is a
  // plugin rather than another file.
  if (kind == TileFormat::kWebp && !CanDecode(kind)) {
    *why = QStringLiteral(
        "its tiles are WebP, and no WebP image plugin is installed (Debian: "
        "qt6-image-formats-plugins)");
    return false;
  }
  if (!CanDecode(kind)) {
    *why = QStringLiteral("its tiles are ") +
           (format.isEmpty() ? QStringLiteral("unknown") : format) +
           QStringLiteral(", not pictures (PNG, JPEG or WebP)");
    return false;
  }
  return true;
}

// Files without the zoom range in their metadata: the tiles' own.
bool CMbTilesSource::ZoomRangeOfTiles(bool haveMin, bool haveMax, QString* why) {
  if (haveMin && haveMax) return true;
  std::unique_ptr<SQLiteStatement> range =
      db_->ExecQuery("SELECT min(zoom_level), max(zoom_level) FROM tiles");
  // min() and max() over an empty table still give one row, of nulls, so a successful step does
  // not prove there are tiles; the column's type does.
  if (range == nullptr || !range->Step() || range->GetColumnType(0) == 0 ||
      range->GetColumnType(0) == SQLiteStatement::kTypeNull) {
    *why = range != nullptr && range->Failed() ? Damaged() : QStringLiteral("it holds no tiles");
    return false;
  }
  // Fills only the missing end: with minzoom 2 in the metadata, no maxzoom, and tiles from 0 to
  // 14, the range becomes 2 to 14.
  if ((!haveMin && !ParseZoom(range->GetColumnText(0), &minZoom_)) ||
      (!haveMax && !ParseZoom(range->GetColumnText(1), &maxZoom_))) {
    *why = QStringLiteral("its zoom levels are not numbers");
    return false;
  }
  return true;
}

QImage CMbTilesSource::Tile(const TileKey& key) {
  if (tileQuery_ == nullptr || key.z < minZoom_ || key.z > maxZoom_) return QImage();
  if (const QImage* cached = decoded_.object(key)) return *cached;
  // Remembers tiles that are absent or cannot be decoded, so that repeated layouts do not query
  // and decode them again.
  if (missing_.contains(key)) return QImage();
  // Rows are counted from the bottom of the map in this format.
  const int row = (1 << key.z) - 1 - key.y;
  // SQLite refuses new values for a statement that is still in the middle of a run.
  tileQuery_->Reset();
  // The statement turns the texts back into numbers.
  QImage image;
  if (tileQuery_->BindText(1, std::to_string(key.z)) &&
      tileQuery_->BindText(2, std::to_string(key.x)) &&
      tileQuery_->BindText(3, std::to_string(row)) && tileQuery_->Step()) {
    int length = 0;
    const void* data = tileQuery_->GetColumnBlob(0, length);
    QString ignored;  // a tile that cannot be used shows the world
    if (data != nullptr && length > 0) {
      // fromRawData does not copy: the bytes belong to the statement and last only until it is
      // reset or stepped, so decoding has to finish before the Reset below.
      image = DecodeTile(QByteArray::fromRawData(static_cast<const char*>(data), length), &ignored);
    }
  }
  tileQuery_->Reset();
  if (image.isNull()) {
    missing_.insert(key);
    return image;
  }
  // The cache owns the new copy and may delete it at once if it costs too much, so the local image
  // is what gets returned. The cost is in KiB, at least 1.
  decoded_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  return image;
}

namespace {

// {switch:a,b,c} names the subdomains; {s} alone means a, b and c.
QString TemplateWithSubdomains(const QString& urlTemplate, QStringList* subdomains) {
  static const QRegularExpression kSwitch(QStringLiteral("\\{switch:([^}]*)\\}"));
  QString text = urlTemplate;
  *subdomains = QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
  const QRegularExpressionMatch match = kSwitch.match(text);
  if (match.hasMatch()) {
    *subdomains = match.captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString& name : *subdomains) name = name.trimmed();
    text.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("{s}"));
  }
  return text;
}

// One digit per zoom level, from the coarsest: the x bit counts 1 and the y bit 2. For z = 2, x =
// 1, y = 2 the high bits give 2 and the low bits 1, so "21". Zoom 0 gives an empty text.
QString Quadkey(const TileKey& key) {
  QString digits;
  for (int level = key.z; level > 0; --level) {
    const int bit = 1 << (level - 1);
    digits +=
        QLatin1Char(static_cast<char>('0' + ((key.x & bit) ? 1 : 0) + ((key.y & bit) ? 2 : 0)));
  }
  return digits;
}

QString FillTemplate(QString text, const QStringList& subdomains, const TileKey& key) {
  text.replace(QLatin1String("{z}"), QString::number(key.z));
  text.replace(QLatin1String("{x}"), QString::number(key.x));
  text.replace(QLatin1String("{y}"), QString::number(key.y));
  // Rows counted from the bottom, for servers that number them so. The {y} replacement above
  // cannot touch this one, as its brace is followed by a minus.
  text.replace(QLatin1String("{-y}"), QString::number((1 << key.z) - 1 - key.y));
  text.replace(QLatin1String("{q}"), Quadkey(key));
  text.replace(QLatin1String("{quadkey}"), Quadkey(key));
  text.replace(QLatin1String("{r}"), QString());
  if (!subdomains.isEmpty()) {
    // The choice follows from the tile, so a tile has the same address each time and the disk
    // cache, which goes by address, finds it again; neighbours are spread over the hosts. With
    // three names, x = 1 and y = 3 pick index 4 % 3 = 1, the second.
    const qsizetype pick = static_cast<qsizetype>(key.x + key.y) % subdomains.size();
    text.replace(QLatin1String("{s}"), subdomains[pick]);
  }
  return text;
}

}  // namespace

CTileServerSource::CTileServerSource(const QString& urlTemplate, const QString& attribution,
                                     const QString& cacheFolder, QObject* parent)
    : CTileSource(parent), attribution_(attribution) {
  // Takes the address as it is; checking it is left to IsValidTemplate. The switch is resolved
  // once here, so TileUrl only has to fill in placeholders.
  template_ = TemplateWithSubdomains(urlTemplate, &subdomains_);
  network_ = new QNetworkAccessManager(this);
  auto* cache = new QNetworkDiskCache(network_);
  cache->setCacheDirectory(cacheFolder);
  cache->setMaximumCacheSize(256LL * 1024 * 1024);
  network_->setCache(cache);
  // Retry times are readings of this clock, so it must run before the first request can fail.
  clock_.start();
}

CTileServerSource::~CTileServerSource() {
  // Replies still running are aborted with the manager; their finished
  // signals must not reach a half-destroyed source.
  for (QNetworkReply* reply : inFlight_.keys()) {
    // abort() emits finished within the call, so the disconnect has to come first; otherwise
    // Finished would run and start further requests through StartNext.
    reply->disconnect(this);
    reply->abort();
  }
}

bool CTileServerSource::IsValidTemplate(const QString& urlTemplate, QString* error) {
  QStringList subdomains;
  const QString text = TemplateWithSubdomains(urlTemplate, &subdomains);
  static const QRegularExpression kPlaceholder(QStringLiteral("\\{[^}]*\\}"));
  static const QStringList kKnown = {"{z}", "{x}", "{y}", "{-y}", "{q}", "{quadkey}", "{s}", "{r}"};
  for (const QRegularExpressionMatch& match : kPlaceholder.globalMatch(text)) {
    // An unknown placeholder would go to the server literally. The comparison minds case, so {Z}
    // is refused too.
    if (!kKnown.contains(match.captured(0))) {
      *error = QStringLiteral(
                   "The tile server address has %1, which is none of {z}, {x}, {y}, "
                   "{-y}, {q}, {s}, {switch:...} and {r}.")
                   .arg(match.captured(0));
      return false;
    }
  }
  // Reached by "{switch:}", which leaves {s} in the text and no name to put there.
  if (text.contains(QLatin1String("{s}")) && subdomains.isEmpty()) {
    *error = QStringLiteral("The tile server address lists no subdomains in {switch:...}.");
    return false;
  }
  const bool xyz = text.contains(QLatin1String("{z}")) && text.contains(QLatin1String("{x}")) &&
                   (text.contains(QLatin1String("{y}")) || text.contains(QLatin1String("{-y}")));
  if (!xyz && !text.contains(QLatin1String("{q}")) && !text.contains(QLatin1String("{quadkey}"))) {
    *error = QStringLiteral("The tile server address needs {z}, {x} and {y} (or {-y}), or {q}.");
    return false;
  }
  // What a tile's address would be: the template's own parts checked.
  const QUrl url(FillTemplate(text, subdomains, {1, 0, 0}), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    *error = QStringLiteral("The tile server address must be an http or https URL.");
    return false;
  }
  if (scheme == QLatin1String("https") && !QSslSocket::supportsSsl()) {
    *error = QStringLiteral(
        "The tile server address is https, and this system has no TLS "
        "library; use http or install OpenSSL.");
    return false;
  }
  return true;
}

QByteArray CTileServerSource::UserAgent() {
  return QByteArrayLiteral("Tarnwick/" TARNWICK_VERSION);
}

QUrl CTileServerSource::TileUrl(const TileKey& key) const {
  return QUrl(FillTemplate(template_, subdomains_, key));
}

// Never waits: a tile not yet decoded is queued once and null is returned. The key stays in
// queued_ through waiting and loading, which keeps repeated layouts from asking for it twice.
QImage CTileServerSource::Tile(const TileKey& key) {
  if (key.z < MinZoom() || key.z > MaxZoom()) return QImage();
  if (const QImage* cached = decoded_.object(key)) return *cached;
  if (queued_.contains(key)) return QImage();
  if (const auto failure = failed_.constFind(key); failure != failed_.constEnd()) {
    // A retry time of 0 means the tile is given up for good; otherwise it may be queued again once
    // the clock has reached that time.
    if (failure->retryAtMs == 0 || clock_.elapsed() < failure->retryAtMs) return QImage();
  }
  queued_.insert(key);
  waiting_.push_back(key);
  StartNext();
  return QImage();
}

CTileSource::State CTileServerSource::StateOf(const TileKey& key) const {
  // Must be tested before failed_: a tile being retried is in both, since its failure record is
  // kept until it succeeds.
  if (queued_.contains(key)) return State::kLoading;
  if (failed_.contains(key)) return State::kFailed;
  return State::kAbsent;
}

// Drops only requests not yet sent; those under way run on and are cached. The keys must leave
// queued_ as well, or Tile() would go on returning null for them without ever asking.
void CTileServerSource::ForgetWaiting() {
  for (const TileKey& key : waiting_) queued_.remove(key);
  waiting_.clear();
}

void CTileServerSource::StartNext() {
  // Sends the oldest first up to the limit; Finished calls this again whenever a slot is freed.
  while (RequestsInFlight() < kMaxRequests && !waiting_.empty()) {
    const TileKey key = waiting_.front();
    waiting_.pop_front();
    QNetworkRequest request(TileUrl(key));
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
    // Tiles change seldom: a cached one is used whatever its age.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    // Follows redirects except from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    inFlight_.insert(reply, key);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key] { Finished(reply, key); });
  }
}

void CTileServerSource::Finished(QNetworkReply* reply, const TileKey& key) {
  // Both entries go before anything else happens: the first frees the slot StartNext looks for,
  // the second lets Tile() queue the key again.
  inFlight_.remove(reply);
  queued_.remove(key);
  // Not deleted directly, because this runs inside the reply's own signal.
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError) {
    // No answer, or the server busy: worth asking again. A refusal, a
    // redirect loop or a TLS failure stays one.
    const QNetworkReply::NetworkError error = reply->error();
    // A status of 0 means no HTTP answer came at all. So 503, 429 and an unreachable host are
    // tried again, while 404 is final.
    const bool mayPass = status == 0 ? error != QNetworkReply::TooManyRedirectsError &&
                                           error != QNetworkReply::SslHandshakeFailedError &&
                                           error != QNetworkReply::ProtocolUnknownError
                                     : status >= 500 || status == 429;
    Failed(key, status != 0 ? QStringLiteral("HTTP %1").arg(status) : reply->errorString(),
           mayPass);
  } else {
    QString why;
    const QImage image = DecodeTile(reply->readAll(), &why);
    if (image.isNull()) {
      // Final, because asking again would most likely bring the same bytes, from the disk cache if
      // not from the server.
      Failed(key, why, false);
    } else {
      // Clears the count of attempts, so a failure after the picture has dropped out of the cache
      // starts from one again.
      failed_.remove(key);
      decoded_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
    }
  }
  StartNext();
  emit TilesArrived();
}

void CTileServerSource::Failed(const TileKey& key, const QString& why, bool mayPass) {
  lastError_ = why;
  Failure& failure = failed_[key];
  ++failure.attempts;
  failure.retryAtMs = 0;  // drawn as the world from now on
  if (!mayPass || failure.attempts >= kMaxAttempts) return;
  // The wait doubles with each attempt: a first wait of 1000 ms is followed by 2000 and 4000 while
  // attempts remain. The timer below runs 1 ms longer, so that the clock has passed the retry time
  // when the view asks.
  const qint64 delay = static_cast<qint64>(firstRetryMs_) << (failure.attempts - 1);
  failure.retryAtMs = clock_.elapsed() + delay;
  // The view asks for its tiles again when the wait is over.
  QTimer::singleShot(std::chrono::milliseconds(delay + 1), this, [this] { emit TilesArrived(); });
}
