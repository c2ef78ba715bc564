/*
 * Turns a symbol name into a tinted picture. A fixed table maps the name to an SVG resource, which
 * is rendered at the pixel size needed, recoloured pixel by pixel and kept in the application-wide
 * QPixmapCache. Icons carry an engine that asks for the picture again at each draw, in the size,
 * mode and screen ratio of that moment, while labels get one finished pixmap. Both ways meet in
 * `tintedPixmap`, so an unknown name ends in the same placeholder in either. It has to run on the
 * GUI thread, as QPixmap does.
 */
#include "app/ui/look/icons.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QSet>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <string_view>

#include "kit/log/logger.h"

// Bundled resources of a static library need an explicit hook, or the linker drops them.
static void initLookResources() { Q_INIT_RESOURCE(icons); }

namespace quorvane::look {

namespace {

struct SymbolEntry {
    std::string_view name;  ///< the symbol name views use
    std::string_view file;  ///< the drawing under :/look/icons/, without ".svg"
};

// The one table from symbol names to drawings. Names that mean the same picture share one.
constexpr std::array symbolTable{
    SymbolEntry{"arrow.clockwise", "arrow.clockwise"},
    SymbolEntry{"arrow.down.circle.fill", "arrow.down.circle.fill"},
    SymbolEntry{"arrow.left", "arrow.left"},
    SymbolEntry{"arrow.right", "arrow.right"},
    SymbolEntry{"arrow.uturn.backward", "arrow.uturn.backward"},
    SymbolEntry{"arrow.uturn.forward", "arrow.uturn.forward"},
    SymbolEntry{"arrow.uturn.left", "arrow.uturn.backward"},
    SymbolEntry{"aspectratio", "aspectratio"},
    SymbolEntry{"bolt.fill", "bolt.fill"},
    SymbolEntry{"checkmark", "checkmark"},
    SymbolEntry{"checkmark.circle.fill", "checkmark.circle.fill"},
    SymbolEntry{"chevron.up.chevron.down", "chevron.up.chevron.down"},
    SymbolEntry{"circle", "circle"},
    SymbolEntry{"circle.fill", "circle.fill"},
    SymbolEntry{"cpu", "cpu"},
    SymbolEntry{"cube.transparent", "cube.transparent"},
    SymbolEntry{"dice", "dice"},
    SymbolEntry{"doc.on.clipboard", "doc.on.clipboard"},
    SymbolEntry{"doc.on.doc", "doc.on.doc"},
    SymbolEntry{"eraser.fill", "eraser.fill"},
    SymbolEntry{"exclamationmark.triangle", "exclamationmark.triangle"},
    SymbolEntry{"figure.stand", "figure.stand"},
    SymbolEntry{"folder", "folder"},
    SymbolEntry{"gear", "gear"},
    SymbolEntry{"gearshape", "gearshape"},
    SymbolEntry{"hourglass", "hourglass"},
    SymbolEntry{"info.circle", "info.circle"},
    SymbolEntry{"internaldrive", "internaldrive"},
    SymbolEntry{"lightbulb.fill", "lightbulb.fill"},
    SymbolEntry{"lightbulb.min", "lightbulb.min"},
    SymbolEntry{"list.bullet", "list.bullet"},
    SymbolEntry{"magnifyingglass.circle", "magnifyingglass.circle"},
    SymbolEntry{"magnifyingglass.circle.fill", "magnifyingglass.circle.fill"},
    SymbolEntry{"paintbrush", "paintbrush"},
    SymbolEntry{"paintbrush.fill", "paintbrush.fill"},
    SymbolEntry{"paintbrush.pointed", "paintbrush.pointed"},
    SymbolEntry{"paintbrush.pointed.fill", "paintbrush.pointed.fill"},
    SymbolEntry{"pencil", "pencil"},
    SymbolEntry{"pencil.and.outline", "pencil.and.outline"},
    SymbolEntry{"photo", "photo"},
    SymbolEntry{"photo.artframe", "photo.artframe"},
    SymbolEntry{"photo.badge.plus", "photo.badge.plus"},
    SymbolEntry{"photo.on.rectangle", "photo.on.rectangle"},
    SymbolEntry{"photo.on.rectangle.angled", "photo.on.rectangle.angled"},
    SymbolEntry{"plus", "plus"},
    SymbolEntry{"plus.circle", "plus.circle"},
    SymbolEntry{"slider.horizontal.3", "slider.horizontal.3"},
    SymbolEntry{"sparkles", "sparkles"},
    SymbolEntry{"square.and.arrow.down", "square.and.arrow.down"},
    SymbolEntry{"square.and.arrow.up", "square.and.arrow.up"},
    SymbolEntry{"square.grid.2x2", "square.grid.2x2"},
    SymbolEntry{"trash", "trash"},
    SymbolEntry{"waveform.path", "waveform.path"},
    SymbolEntry{"wand.and.stars", "wand.and.stars"},
    SymbolEntry{"wrench.and.screwdriver", "wrench.and.screwdriver"},
    SymbolEntry{"xmark", "xmark"},
    SymbolEntry{"xmark.circle", "xmark.circle"},
    SymbolEntry{"xmark.circle.fill", "xmark.circle.fill"},
};

// Not an entry of the table, so `hasSymbol` and `symbolNames` do not count the placeholder as a
// symbol.
constexpr std::string_view fallbackFile = "fallback";

const kit::log::Logger& logger() {
    static const kit::log::Logger instance("quorvane.look");
    return instance;
}

// Finds the exact, case-sensitive name by a linear scan. The result points into the static table,
// so it stays valid and nobody frees it; null means the name is unknown.
const SymbolEntry* findEntry(const QString& symbolName) {
    // Kept in a variable because `name` only views these bytes.
    const QByteArray utf8 = symbolName.toUtf8();
    const std::string_view name(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    const auto it =
        std::find_if(symbolTable.begin(), symbolTable.end(), [&](const SymbolEntry& e) { return e.name == name; });
    return it == symbolTable.end() ? nullptr : &*it;
}

/// The resource path of a name's drawing; the placeholder (logged once per name) when unknown.
QString drawingPath(const QString& symbolName) {
    // The comma expression registers the resources once, on the first call, before a renderer
    // opens a path under `:/look/icons/`.
    static const bool resourcesReady = (initLookResources(), true);
    (void)resourcesReady;
    std::string_view file = fallbackFile;
    if (const SymbolEntry* entry = findEntry(symbolName)) {
        file = entry->file;
    } else {
        // Remembers names for the whole run, because icons are redrawn often and each draw comes
        // through here. It has no lock and relies on the GUI thread.
        static QSet<QString> reported;
        if (!reported.contains(symbolName)) {
            reported.insert(symbolName);
            logger().debug(
                fmt::format("Unknown symbol name, using the placeholder icon: {}", symbolName.toStdString()));
        }
    }
    return QStringLiteral(":/look/icons/%1.svg")
        .arg(QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
}

/// Renders a drawing and turns it into ink of one colour. The drawings are black
/// ink with white cut-outs (a check inside a filled circle), so the ink's coverage
/// is its alpha times its darkness.
QImage renderTinted(const QString& path, QSize pixels, const QColor& tint) {
    // Premultiplied, so the arithmetic below must read and write colour channels already scaled by
    // alpha.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the drawing covers only part of them. If the SVG
    // does not load, the result stays fully transparent.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    const QRgb ink = tint.rgba();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            const int alpha = qAlpha(px);
            // Keeps empty pixels as they are and avoids dividing by zero below.
            if (alpha == 0) continue;
            // Premultiplied: the grey level relative to alpha is the drawing's lightness.
            const int lightness = qGray(px) * 255 / alpha;
            // Opaque black has lightness 0 and keeps coverage 255; opaque white has lightness 255
            // and drops to 0, which makes the cut-out a hole. Black at alpha 128 keeps 128, so
            // smooth edges survive. The clamp keeps the coverage from going negative.
            const int coverage = alpha * (255 - std::min(lightness, 255)) / 255;
            const int a = coverage * qAlpha(ink) / 255;
            // `ink` is not premultiplied, so each channel is scaled by the final alpha here.
            // Coverage 128 with a tint of alpha 128 gives `a` = 64, and a red of 200 is then
            // stored as 50.
            line[x] = qRgba(qRed(ink) * a / 255, qGreen(ink) * a / 255, qBlue(ink) * a / 255, a);
        }
    }
    return image;
}

// Gives the symbol at `size` device-independent pixels, from the cache where possible. An empty
// size gives a null pixmap, before the name is even looked up.
QPixmap tintedPixmap(const QString& symbolName, QSize size, const QColor& tint, qreal dpr) {
    // A size of 16 at a ratio of 1.5 is rendered as 24 real pixels.
    const QSize pixels = (QSizeF(size) * dpr).toSize();
    if (pixels.isEmpty()) return {};
    const QString path = drawingPath(symbolName);
    // The key holds the drawing's path rather than the name, so "arrow.uturn.left" and
    // "arrow.uturn.backward" share an entry. It leaves out the ratio: 16 at 2.0 and 32 at 1.0 need
    // the same 32 pixels.
    const QString key =
        QStringLiteral("look:%1:%2x%3:%4").arg(path).arg(pixels.width()).arg(pixels.height()).arg(tint.rgba(), 8, 16);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = QPixmap::fromImage(renderTinted(path, pixels, tint));
        QPixmapCache::insert(key, pixmap);
    }
    // Set after the lookup, since the cached pixels may have been stored for another ratio. The
    // change detaches this copy and leaves the cache entry alone.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

/// Draws a symbol at whatever size a control asks, in its tint (faded when disabled,
/// the palette's selected-text colour when selected).
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, QColor tint) : name_(std::move(name)), tint_(tint) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State /*state*/) override {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The drawing stays square and centred: in a 40 by 24 rectangle it is 24 wide and starts 8
        // from the left.
        const int side = std::min(rect.width(), rect.height());
        const QPixmap pm = tintedPixmap(name_, QSize(side, side), colourFor(mode), dpr);
        const QPoint topLeft = rect.topLeft() + QPoint((rect.width() - side) / 2, (rect.height() - side) / 2);
        painter->drawPixmap(QRect(topLeft, QSize(side, side)), pm);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State /*state*/) override {
        const int side = std::min(size.width(), size.height());
        QPixmap pm = tintedPixmap(name_, QSize(side, side), colourFor(mode), 1.0);
        return pm;
    }

    // Takes `size` in real pixels and divides by `scale`, because `tintedPixmap` multiplies by it
    // again: 32 at scale 2 becomes 16, then 32 pixels marked with ratio 2.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State /*state*/, qreal scale) override {
        const int side = std::min(size.width(), size.height());
        return tintedPixmap(name_, QSize(side, side) / scale, colourFor(mode), scale);
    }

    // A drawing is vector art, so it fills whatever square fits and has no largest size.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    // QIcon calls this when a shared icon must detach; the caller owns the copy. The name and tint
    // are the engine's whole state, so a new field has to be passed on here too.
    QIconEngine* clone() const override { return new SymbolIconEngine(name_, tint_); }
    QString key() const override { return QStringLiteral("quorvane.look.symbol"); }
    QString iconName() override { return name_; }

private:
    QColor colourFor(QIcon::Mode mode) const {
        if (mode == QIcon::Disabled) {
            QColor c = tint_;
            // Multiplies rather than replaces, so a tint that is already half transparent goes
            // from 0.5 to 0.175.
            c.setAlphaF(c.alphaF() * 0.35);
            return c;
        }
        // Read from the application palette at each draw, so it follows a palette change, unlike
        // the stored tint.
        if (mode == QIcon::Selected) return QGuiApplication::palette().color(QPalette::HighlightedText);
        return tint_;
    }

    QString name_;
    QColor tint_;
};

}  // namespace

QIcon icon(const QString& symbolName, const QColor& tint) {
    drawingPath(symbolName);  // reports an unknown name now, not at first paint
    // The QIcon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(symbolName, tint));
}

// The semantic colour becomes a fixed QColor here, so an icon made earlier keeps its tint when the
// palette changes.
QIcon icon(const QString& symbolName, SemanticColor tint) { return icon(symbolName, color(tint)); }

QPixmap symbolPixmap(const QString& symbolName, int size, const QColor& tint, qreal devicePixelRatio) {
    return tintedPixmap(symbolName, QSize(size, size), tint, devicePixelRatio);
}

const char* const symbolNameProperty = "symbolName";

// The pixmap is made once, for the label's screen ratio at the time of the call. The label is then
// fixed to the symbol's square, whatever size it had before.
void setSymbol(QLabel& label, const QString& symbolName, int size, const QColor& tint) {
    label.setPixmap(symbolPixmap(symbolName, size, tint, label.devicePixelRatioF()));
    label.setFixedSize(size, size);
    label.setProperty(symbolNameProperty, symbolName);
}

void setSymbol(QLabel& label, const QString& symbolName, int size, SemanticColor tint) {
    // Resolved against the label's own palette, which may differ from the application's.
    setSymbol(label, symbolName, size, color(tint, label.palette()));
}

// Goes straight to the table, so asking about an unknown name logs nothing.
bool hasSymbol(const QString& symbolName) { return findEntry(symbolName) != nullptr; }

// Names that share a drawing are each listed.
QStringList symbolNames() {
    QStringList names;
    for (const SymbolEntry& e : symbolTable)
        names << QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size()));
    names.sort();
    return names;
}

}  // namespace quorvane::look
