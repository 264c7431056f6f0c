#include "app/maptiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>

#include "db/sqlitedb.h"

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool ParseZoom(const std::string& text, int* zoom) {
  bool ok = false;
  const int value = QString::fromStdString(text).trimmed().toInt(&ok);
  if (!ok || value < 0 || value > 30) return false;
  *zoom = value;
  return true;
}

}  // namespace

CMbTilesSource::CMbTilesSource(QObject* parent) : CTileSource(parent) {}

CMbTilesSource::~CMbTilesSource() {
  tileQuery_.reset();  // finalized before its connection closes
  if (db_ != nullptr) db_->Close();
}

bool CMbTilesSource::Open(const QString& path, QString* error) {
  const QString shown = QDir::toNativeSeparators(path);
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

  // The two tables an MBTiles file has, with the columns this reads.
  for (const char* sql :
       {"SELECT name, value FROM metadata LIMIT 1",
        "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles LIMIT 1"}) {
    std::unique_ptr<SQLiteStatement> probe = db_->ExecQuery(sql);
    if (probe == nullptr || !probe->IsPrepared()) {
      return fail(QStringLiteral("it has no MBTiles metadata and tiles tables (") +
                  QString::fromStdString(db_->GetErrorMsg()) + QStringLiteral(")"));
    }
    probe->Step();
    if (probe->Failed()) {
      return fail(QStringLiteral("the file is damaged (") +
                  QString::fromStdString(db_->GetErrorMsg()) + QStringLiteral(")"));
    }
  }

  minZoom_ = 0;
  maxZoom_ = -1;
  bool haveMin = false, haveMax = false;
  QString format;
  {
    std::unique_ptr<SQLiteStatement> metadata = db_->ExecQuery("SELECT name, value FROM metadata");
    while (metadata != nullptr && metadata->Step()) {
      const std::string name = metadata->GetColumnText(0);
      const std::string value = metadata->GetColumnText(1);
      if (name == "minzoom") haveMin = ParseZoom(value, &minZoom_);
      if (name == "maxzoom") haveMax = ParseZoom(value, &maxZoom_);
      if (name == "name") name_ = FromUtf8(value);
      if (name == "attribution") attribution_ = FromUtf8(value);
      if (name == "format") format = FromUtf8(value).toLower();
    }
    if (metadata == nullptr || metadata->Failed()) {
      return fail(QStringLiteral("the file is damaged (") +
                  QString::fromStdString(db_->GetErrorMsg()) + QStringLiteral(")"));
    }
  }
  if (!format.isEmpty() && format != QLatin1String("png") && format != QLatin1String("jpg") &&
      format != QLatin1String("jpeg") && format != QLatin1String("webp")) {
    return fail(QStringLiteral("its tiles are ") + format +
                QStringLiteral(", not pictures (PNG or JPEG)"));
  }
  // Files without the zoom range in their metadata: the tiles' own.
  if (!haveMin || !haveMax) {
    std::unique_ptr<SQLiteStatement> range =
        db_->ExecQuery("SELECT min(zoom_level), max(zoom_level) FROM tiles");
    if (range == nullptr || !range->Step() || range->GetColumnType(0) == 0 ||
        range->GetColumnType(0) == SQLiteStatement::kTypeNull) {
      return fail(range != nullptr && range->Failed()
                      ? QStringLiteral("the file is damaged (") +
                            QString::fromStdString(db_->GetErrorMsg()) + QStringLiteral(")")
                      : QStringLiteral("it holds no tiles"));
    }
    if (!haveMin && !ParseZoom(range->GetColumnText(0), &minZoom_)) {
      return fail(QStringLiteral("its zoom levels are not numbers"));
    }
    if (!haveMax && !ParseZoom(range->GetColumnText(1), &maxZoom_)) {
      return fail(QStringLiteral("its zoom levels are not numbers"));
    }
  }
  if (maxZoom_ < minZoom_) return fail(QStringLiteral("its zoom range is empty"));
  tileQuery_ = db_->ExecQuery(
      "SELECT tile_data FROM tiles WHERE zoom_level = CAST(?1 AS INTEGER) AND "
      "tile_column = CAST(?2 AS INTEGER) AND tile_row = CAST(?3 AS INTEGER)");
  if (tileQuery_ == nullptr || !tileQuery_->IsPrepared()) {
    return fail(QString::fromStdString(db_->GetErrorMsg()));
  }
  path_ = path;
  if (name_.isEmpty()) name_ = QFileInfo(path).completeBaseName();
  decoded_.clear();
  missing_.clear();
  return true;
}

QImage CMbTilesSource::Tile(const TileKey& key) {
  if (tileQuery_ == nullptr || key.z < minZoom_ || key.z > maxZoom_) return QImage();
  if (const QImage* cached = decoded_.object(key)) return *cached;
  if (missing_.contains(key)) return QImage();
  // Rows are counted from the bottom of the map in this format.
  const int row = (1 << key.z) - 1 - key.y;
  tileQuery_->Reset();
  // The statement turns the texts back into numbers.
  QImage image;
  if (tileQuery_->BindText(1, std::to_string(key.z)) &&
      tileQuery_->BindText(2, std::to_string(key.x)) &&
      tileQuery_->BindText(3, std::to_string(row)) && tileQuery_->Step()) {
    int length = 0;
    const void* data = tileQuery_->GetColumnBlob(0, length);
    if (data != nullptr && length > 0) {
      image.loadFromData(QByteArray::fromRawData(static_cast<const char*>(data), length));
    }
  }
  tileQuery_->Reset();
  if (image.isNull()) {
    missing_.insert(key);
    return image;
  }
  decoded_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  return image;
}

CTileServerSource::CTileServerSource(const QString& urlTemplate, const QString& attribution,
                                     const QString& cacheFolder, QObject* parent)
    : CTileSource(parent), template_(urlTemplate), attribution_(attribution) {
  network_ = new QNetworkAccessManager(this);
  auto* cache = new QNetworkDiskCache(network_);
  cache->setCacheDirectory(cacheFolder);
  cache->setMaximumCacheSize(256LL * 1024 * 1024);
  network_->setCache(cache);
}

CTileServerSource::~CTileServerSource() {
  // Replies still running are aborted with the manager; their finished
  // signals must not reach a half-destroyed source.
  for (QNetworkReply* reply : inFlight_.keys()) {
    reply->disconnect(this);
    reply->abort();
  }
}

bool CTileServerSource::IsValidTemplate(const QString& urlTemplate, QString* error) {
  const QUrl url(urlTemplate, QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    *error = QStringLiteral("The tile server address must be an http or https URL.");
    return false;
  }
  for (const char* part : {"{z}", "{x}", "{y}"}) {
    if (!urlTemplate.contains(QLatin1String(part))) {
      *error = QStringLiteral("The tile server address needs {z}, {x} and {y}.");
      return false;
    }
  }
  return true;
}

QByteArray CTileServerSource::UserAgent() {
  return QByteArrayLiteral("Tarnwick/" TARNWICK_VERSION);
}

QUrl CTileServerSource::TileUrl(const TileKey& key) const {
  QString text = template_;
  text.replace(QLatin1String("{z}"), QString::number(key.z));
  text.replace(QLatin1String("{x}"), QString::number(key.x));
  text.replace(QLatin1String("{y}"), QString::number(key.y));
  return QUrl(text);
}

QImage CTileServerSource::Tile(const TileKey& key) {
  if (key.z < MinZoom() || key.z > MaxZoom()) return QImage();
  if (const QImage* cached = decoded_.object(key)) return *cached;
  if (failed_.contains(key) || queued_.contains(key)) return QImage();
  queued_.insert(key);
  waiting_.push_back(key);
  StartNext();
  return QImage();
}

void CTileServerSource::ForgetWaiting() {
  for (const TileKey& key : waiting_) queued_.remove(key);
  waiting_.clear();
}

void CTileServerSource::StartNext() {
  while (RequestsInFlight() < kMaxRequests && !waiting_.empty()) {
    const TileKey key = waiting_.front();
    waiting_.pop_front();
    QNetworkRequest request(TileUrl(key));
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
    // Tiles change seldom: a cached one is used whatever its age.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    inFlight_.insert(reply, key);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key] { Finished(reply, key); });
  }
}

void CTileServerSource::Finished(QNetworkReply* reply, const TileKey& key) {
  inFlight_.remove(reply);
  queued_.remove(key);
  reply->deleteLater();
  QImage image;
  if (reply->error() == QNetworkReply::NoError) image.loadFromData(reply->readAll());
  if (image.isNull()) {
    failed_.insert(key);  // drawn as the world; not asked for again this session
  } else {
    decoded_.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  }
  StartNext();
  emit TilesArrived();
}
