// Raster map tiles under the track: a source hands out the tile pictures it
// has at hand, in the usual XYZ numbering (row 0 at the top, Web Mercator),
// and says when more have arrived. Where a source has no tile, the view
// draws the built-in world. Tiles are decoded only as PNG, JPEG or WebP
// (with its plugin), told apart by their first bytes, with a size limit,
// and scaled to kTilePx once as they arrive.
#pragma once

#include <QCache>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class SQLiteDb;
class SQLiteStatement;

struct TileKey {
  int z = 0, x = 0, y = 0;
  friend bool operator==(const TileKey& a, const TileKey& b) {
    return a.z == b.z && a.x == b.x && a.y == b.y;
  }
};
inline size_t qHash(const TileKey& key, size_t seed = 0) {
  return qHashMulti(seed, key.z, key.x, key.y);
}

// What the first bytes of a tile say it is.
enum class TileFormat { kUnknown, kPng, kJpeg, kWebp, kVector };
TileFormat SniffTile(const QByteArray& bytes);
// True when this program can decode tiles of the format (WebP needs the
// image plugin).
bool CanDecode(TileFormat format);
// The tile as a kTilePx square; null, with the reason in *why, when it is
// no PNG, JPEG or WebP this can read, or is larger than kMaxTilePx.
QImage DecodeTile(const QByteArray& bytes, QString* why);
constexpr int kTilePx = 256;
constexpr int kMaxTilePx = 2048;

class CTileSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Decoded tiles kept in memory, in KiB (a 256-pixel tile takes 256).
  static constexpr int kDecodedCacheKb = 64 * 1024;

  // Tiles exist at these zooms only; outside them the view draws the world.
  virtual int MinZoom() const = 0;
  virtual int MaxZoom() const = 0;
  // Shown on the map while tiles of this source are drawn.
  virtual QString Attribution() const { return QString(); }
  // The tile when it is at hand; a null image when it is not (missing, not
  // arrived yet, failed). May start fetching it.
  virtual QImage Tile(const TileKey& key) = 0;
  // What became of a tile Tile gave no image for.
  enum class State { kAbsent, kLoading, kFailed };
  virtual State StateOf(const TileKey&) const { return State::kAbsent; }
  // Why the last tile failed ("HTTP 503"); empty when none has.
  virtual QString LastError() const { return QString(); }
  // The view moved on: tiles asked for but not yet being fetched are no
  // longer wanted.
  virtual void ForgetWaiting() {}

 signals:
  void TilesArrived();
};

// An MBTiles file: one SQLite file whose tiles table numbers rows from the
// bottom (TMS). Opened read-only; the file is never changed.
class CMbTilesSource : public CTileSource {
  Q_OBJECT

 public:
  explicit CMbTilesSource(QObject* parent = nullptr);
  ~CMbTilesSource() override;

  // False, with a message for the user in *error, when the file is no
  // MBTiles file that can be read.
  bool Open(const QString& path, QString* error);
  const QString& Path() const { return path_; }
  const QString& Name() const { return name_; }

  int MinZoom() const override { return minZoom_; }
  int MaxZoom() const override { return maxZoom_; }
  QString Attribution() const override { return attribution_; }
  QImage Tile(const TileKey& key) override;

 private:
  QString Damaged() const;
  bool CheckTables(QString* why);
  bool ReadMetadata(QString* format, bool* haveMin, bool* haveMax, QString* why);
  bool CheckTileFormat(const QString& format, QString* why);
  bool ZoomRangeOfTiles(bool haveMin, bool haveMax, QString* why);

  std::unique_ptr<SQLiteDb> db_;
  std::unique_ptr<SQLiteStatement> tileQuery_;
  QString path_, name_, attribution_;
  int minZoom_ = 0, maxZoom_ = -1;
  QCache<TileKey, QImage> decoded_{kDecodedCacheKb};
  QSet<TileKey> missing_;
};

// A tile server: a URL template with {z}, {x} and {y} (or {-y}, rows from
// the bottom), or {q} (a quadkey); {s} picks one of the subdomains a, b and
// c, {switch:one,two} one of those listed; {r} is empty (tiles are drawn at
// 256 pixels). Fetched with at most kMaxRequests requests at once, through
// a disk cache; a tile that failed for a reason that may pass (no answer,
// 5xx, 429) is asked again after a delay that doubles each time, up to
// kMaxAttempts in all.
class CTileServerSource : public CTileSource {
  Q_OBJECT

 public:
  static constexpr int kMaxRequests = 4;
  static constexpr int kTransferTimeoutMs = 15000;
  static constexpr int kMaxRedirects = 3;
  static constexpr int kMaxAttempts = 4;
  static constexpr int kFirstRetryMs = 2000;

  // cacheFolder: where the disk cache lives (the user's cache folder; tests
  // give a temporary one).
  CTileServerSource(const QString& urlTemplate, const QString& attribution,
                    const QString& cacheFolder, QObject* parent = nullptr);
  ~CTileServerSource() override;

  // A template the source can use; false with the reason in *error.
  static bool IsValidTemplate(const QString& urlTemplate, QString* error);
  static QByteArray UserAgent();
  QUrl TileUrl(const TileKey& key) const;
  // Tests wait less.
  void SetFirstRetryMs(int ms) { firstRetryMs_ = ms; }

  int MinZoom() const override { return 0; }
  int MaxZoom() const override { return 19; }
  QString Attribution() const override { return attribution_; }
  QImage Tile(const TileKey& key) override;
  State StateOf(const TileKey& key) const override;
  QString LastError() const override { return lastError_; }
  void ForgetWaiting() override;

  int RequestsInFlight() const { return static_cast<int>(inFlight_.size()); }
  // Tiles that failed and are not being asked again now.
  int FailedTiles() const { return static_cast<int>(failed_.size()); }

 private:
  struct Failure {
    int attempts = 0;
    qint64 retryAtMs = 0;  // on clock_; 0: never again
  };
  void StartNext();
  void Finished(QNetworkReply* reply, const TileKey& key);
  void Failed(const TileKey& key, const QString& why, bool mayPass);

  QString template_, attribution_;
  QStringList subdomains_;
  QNetworkAccessManager* network_ = nullptr;
  QCache<TileKey, QImage> decoded_{kDecodedCacheKb};
  std::deque<TileKey> waiting_;
  QSet<TileKey> queued_;
  QHash<TileKey, Failure> failed_;
  QHash<QNetworkReply*, TileKey> inFlight_;
  QString lastError_;
  int firstRetryMs_ = kFirstRetryMs;
  QElapsedTimer clock_;
};
