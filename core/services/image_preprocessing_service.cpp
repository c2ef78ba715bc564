/*
 * Turns a picture file into the guide images of several modes, prepares the source picture for
 * inpainting, and writes a finished image to the temporary folder as PNG. A file is read once and
 * brought within `maxDimension_`, and the same fitted picture then goes to each mode. Pose and
 * depth ask the detector first, while the edge and line modes are pure filter chains run through
 * `renderFilterChain`. The operations that process or save hold `mutex_` for their whole run,
 * detector calls included; the helpers they call take no lock and rely on that.
 */
#include "core/services/image_preprocessing_service.h"

#include <array>
#include <exception>

#include <QImageWriter>
#include <QPainter>
#include <QString>
#include <opencv2/imgproc.hpp>

#include "core/services/guide_filters.h"
#include "core/utils/image_conversion.h"
#include "core/utils/picture_file.h"
#include "core/utils/uuid.h"

namespace quorvane {

namespace {

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

std::string sizeText(QSize size) { return fmt::format("{}x{}", size.width(), size.height()); }

/// Runs an OpenCV filter chain; a failure inside OpenCV (out of memory, a bad
/// matrix) means the image could not be rendered.
template <class Chain>
QImage renderFilterChain(Chain&& chain) {
    QImage image;
    try {
        // The chain runs and its matrix is converted inside the same `try`, so an OpenCV failure
        // in either step becomes `renderFailed`. Exceptions of other types pass through unchanged.
        image = imageFromMat(chain());
    } catch (const cv::Exception& error) {
        throw PreprocessingError::renderFailed(error.what());
    }
    // Turns a null image into an error, so a mode either returns a usable image or throws.
    if (image.isNull()) throw PreprocessingError::renderFailed("the filter chain gave no image");
    return image;
}

// The pose skeleton: bones drawn in this order, then joints over them.
struct Bone {
    BodyJoint from;
    BodyJoint to;
    // Held by reference, so a table row must name a colour of static lifetime such as the `Colors`
    // members; a temporary would leave it dangling.
    const QColor& color;
};

struct Joint {
    BodyJoint joint;
    const QColor& color;
};

struct FaceRegionColor {
    FaceLandmarkRegion region;
    const QColor& color;
};

/// A joint counts only above this confidence.
constexpr float minimumJointConfidence = 0.1f;

}  // namespace

using Colors = ImagePreprocessingService::PoseColors;

// The tables below bind references to these colours. Components run from 0 to 1, so 0.8 comes out
// as about 204 in an 8-bit channel.
const QColor Colors::neck = QColor::fromRgbF(1.0f, 0.5f, 0.0f);
const QColor Colors::rightShoulder = QColor::fromRgbF(0.8f, 0.2f, 0.0f);
const QColor Colors::rightArm = QColor::fromRgbF(0.8f, 0.6f, 0.0f);
const QColor Colors::leftShoulder = QColor::fromRgbF(0.0f, 0.7f, 0.3f);
const QColor Colors::leftArm = QColor::fromRgbF(0.0f, 0.8f, 0.4f);
const QColor Colors::spine = QColor::fromRgbF(0.0f, 0.8f, 0.8f);
const QColor Colors::rightLeg = QColor::fromRgbF(0.0f, 0.6f, 1.0f);
const QColor Colors::leftLeg = QColor::fromRgbF(0.0f, 0.9f, 0.3f);
const QColor Colors::rightHip = QColor::fromRgbF(0.6f, 0.4f, 0.8f);
const QColor Colors::leftHip = QColor::fromRgbF(1.0f, 0.0f, 0.6f);
const QColor Colors::face = QColor::fromRgbF(1.0f, 1.0f, 1.0f);
const QColor Colors::eyes = QColor::fromRgbF(0.8f, 0.0f, 0.8f);

namespace {

// The 14 bones form a tree over the 15 joints: nose to neck to root, with the arms leaving from
// the neck and the legs from the root. Later rows are painted over earlier ones where they cross.
// The array size must match the number of rows.
const std::array<Bone, 14> bones{{
    {BodyJoint::nose, BodyJoint::neck, Colors::spine},
    {BodyJoint::neck, BodyJoint::root, Colors::spine},
    {BodyJoint::neck, BodyJoint::rightShoulder, Colors::rightShoulder},
    {BodyJoint::rightShoulder, BodyJoint::rightElbow, Colors::rightArm},
    {BodyJoint::rightElbow, BodyJoint::rightWrist, Colors::rightArm},
    {BodyJoint::neck, BodyJoint::leftShoulder, Colors::leftShoulder},
    {BodyJoint::leftShoulder, BodyJoint::leftElbow, Colors::leftArm},
    {BodyJoint::leftElbow, BodyJoint::leftWrist, Colors::leftArm},
    {BodyJoint::root, BodyJoint::rightHip, Colors::rightHip},
    {BodyJoint::rightHip, BodyJoint::rightKnee, Colors::rightLeg},
    {BodyJoint::rightKnee, BodyJoint::rightAnkle, Colors::rightLeg},
    {BodyJoint::root, BodyJoint::leftHip, Colors::leftHip},
    {BodyJoint::leftHip, BodyJoint::leftKnee, Colors::leftLeg},
    {BodyJoint::leftKnee, BodyJoint::leftAnkle, Colors::leftLeg},
}};

// Holds each end of a bone once. A joint takes the colour of the bone that leads to it; the neck
// has a colour of its own, and the nose, where no bone ends, takes the spine's.
const std::array<Joint, 15> joints{{
    {BodyJoint::nose, Colors::spine},
    {BodyJoint::neck, Colors::neck},
    {BodyJoint::root, Colors::spine},
    {BodyJoint::rightShoulder, Colors::rightShoulder},
    {BodyJoint::rightElbow, Colors::rightArm},
    {BodyJoint::rightWrist, Colors::rightArm},
    {BodyJoint::leftShoulder, Colors::leftShoulder},
    {BodyJoint::leftElbow, Colors::leftArm},
    {BodyJoint::leftWrist, Colors::leftArm},
    {BodyJoint::rightHip, Colors::rightHip},
    {BodyJoint::rightKnee, Colors::rightLeg},
    {BodyJoint::rightAnkle, Colors::rightLeg},
    {BodyJoint::leftHip, Colors::leftHip},
    {BodyJoint::leftKnee, Colors::leftLeg},
    {BodyJoint::leftAnkle, Colors::leftLeg},
}};

// Face regions in drawing order: the outline regions first, then eyes and brows.
const std::array<FaceRegionColor, 7> faceRegions{{
    {FaceLandmarkRegion::faceContour, Colors::face},
    {FaceLandmarkRegion::nose, Colors::face},
    {FaceLandmarkRegion::outerLips, Colors::face},
    {FaceLandmarkRegion::leftEye, Colors::eyes},
    {FaceLandmarkRegion::rightEye, Colors::eyes},
    {FaceLandmarkRegion::leftEyebrow, Colors::eyes},
    {FaceLandmarkRegion::rightEyebrow, Colors::eyes},
}};

}  // namespace

ImagePreprocessingService::ImagePreprocessingService(kit::log::Logger logger, int maxDimension,
                                                     std::shared_ptr<VisionDetector> detector)
    : logger_(std::move(logger)),
      maxDimension_(maxDimension),
      detector_(std::move(detector)) {
    // Keeps `detector_` non-null for the service's lifetime, so the modes call it without a check.
    // The test reads the member because the parameter has already been moved from.
    if (!detector_) detector_ = std::make_shared<NoVisionDetector>();
}

// MARK: - Public operations

ImagePreprocessingService::PreprocessingResult ImagePreprocessingService::processAllModes(
    const std::filesystem::path& url) {
    std::lock_guard lock(mutex_);
    logger_.info("Processing image for all guide modes: " + url.filename().string());

    // A file that cannot be read ends the whole operation with `imageLoadFailed`, unlike a failing
    // mode below.
    const QImage picture = loadImage(url);
    const auto [fitted, wasResized] = resizeIfNeeded(picture);
    if (wasResized) logger_.info("Resized image from " + sizeText(picture.size()) + " to " + sizeText(fitted.size()));

    PreprocessingResult result;
    // The original entry is the fitted picture, not the one loaded. It goes in before the modes
    // run, so the result holds it even if they all fail.
    result.images.emplace(GuideImageMode::original, fitted);
    const std::pair<GuideImageMode, QImage (ImagePreprocessingService::*)(const QImage&)> modes[] = {
        {GuideImageMode::pose, &ImagePreprocessingService::processPose},
        {GuideImageMode::depth, &ImagePreprocessingService::processDepth},
        {GuideImageMode::canny, &ImagePreprocessingService::processCanny},
        {GuideImageMode::hed, &ImagePreprocessingService::processHED},
    };
    for (const auto& [mode, process] : modes) {
        // Each mode has its own `try`, so one failure leaves the others untouched: a picture
        // without a body loses only its pose entry.
        try {
            result.images.emplace(mode, (this->*process)(fitted));
        } catch (...) {
            // A mode that cannot be made is simply not offered.
        }
    }

    // The count includes the original, so it is 5 when every mode succeeds and 4 when just the
    // pose is missing.
    logger_.info(fmt::format("Preprocessing complete: {} modes available", result.images.size()));
    result.originalSize = QSizeF(picture.size());
    // This is the fitted picture's size; the HED image is larger than it by the blur's margin.
    result.processedSize = QSizeF(fitted.size());
    result.wasResized = wasResized;
    return result;
}

ImagePreprocessingService::InpaintSourceResult ImagePreprocessingService::processInpaintSource(
    const std::filesystem::path& url, std::optional<int> targetWidth, std::optional<int> targetHeight) {
    std::lock_guard lock(mutex_);
    logger_.info("Processing inpaint source image: " + url.filename().string());

    const QImage picture = loadImage(url);
    QImage processed;
    bool wasResized = false;
    std::optional<QImage> stretched;
    // Both sides must be given; a single one is ignored. The picture is stretched to exactly that
    // size without keeping its proportions or applying `maxDimension_`: 800x600 with a 512x512
    // target becomes 512x512. A zero or negative side gives nothing and leads to the ordinary
    // fitting below.
    if (targetWidth && targetHeight) stretched = resizeToTarget(picture, *targetWidth, *targetHeight);
    if (stretched) {
        processed = *stretched;
        // A target equal to the picture's own size does not count as a resize.
        wasResized = processed.size() != picture.size();
    } else {
        std::tie(processed, wasResized) = resizeIfNeeded(picture);
    }
    if (wasResized) {
        logger_.info("Resized inpaint source from " + sizeText(picture.size()) + " to " + sizeText(processed.size()));
    }
    return {processed, QSizeF(picture.size()), QSizeF(processed.size()), wasResized};
}

std::filesystem::path ImagePreprocessingService::saveProcessedImage(const QImage& image, GuideImageMode mode) {
    std::lock_guard lock(mutex_);
    // A fresh UUID in each name keeps repeated saves of one mode from overwriting each other. The
    // file stays on disk after the call; nothing here removes it.
    const std::string fileName = "guide_" + mode.rawValue() + "_" + newUUIDString() + ".png";
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    // With no directory known, the error can carry only the file name; later failures carry the
    // full path.
    if (error) throw PreprocessingError::saveFailed(fileName);
    const std::filesystem::path url = directory / fileName;

    QImageWriter writer(qPath(url), "png");
    // The null test comes first, so the writer is not asked to write an empty image.
    if (image.isNull() || !writer.write(image)) throw PreprocessingError::saveFailed(url);
    logger_.info("Saved processed image to " + fileName);
    return url;
}

// MARK: - Loading and resizing

QImage ImagePreprocessingService::loadImage(const std::filesystem::path& url) const {
    std::optional<QImage> image = readPictureFile(url);
    if (!image) throw PreprocessingError::imageLoadFailed(url);
    return *std::move(image);
}

// Shrinks to the limit by the longer side and never enlarges. With a limit of 1024, 4096x3000 has
// scale 0.25 and becomes 1024x750. Fractions are cut toward zero, so a very thin picture can lose
// a side: 4096x3 gives 1024x0. Callers have to handle such an empty size.
QSize ImagePreprocessingService::fittedSize(QSize size, int maxDimension) {
    if (size.width() <= maxDimension && size.height() <= maxDimension) return size;
    const double scale = static_cast<double>(maxDimension) / std::max(size.width(), size.height());
    return {static_cast<int>(scale * size.width()), static_cast<int>(scale * size.height())};
}

std::optional<QImage> ImagePreprocessingService::readPreviewPicture(const std::filesystem::path& url,
                                                                   int maxDimension) {
    auto picture = readPictureFile(url);
    if (!picture) return std::nullopt;
    const QSize fitted = fittedSize(picture->size(), maxDimension);
    // A size with a zero side cannot be scaled to, so such a picture comes back at full size, as
    // does one already within the limit.
    if (!fitted.isEmpty() && fitted != picture->size())
        *picture = picture->scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return picture;
}

std::pair<QImage, bool> ImagePreprocessingService::resizeIfNeeded(const QImage& image) const {
    const QSize size = fittedSize(image.size(), maxDimension_);
    if (size == image.size()) return {image, false};
    // If scaling is impossible, the unscaled picture is returned with `false`, so the flag tells
    // what really happened and the result may exceed the limit.
    if (const auto resized = resizeToTarget(image, size.width(), size.height())) return {*resized, true};
    return {image, false};
}

std::optional<QImage> ImagePreprocessingService::resizeToTarget(const QImage& image, int width, int height) {
    // High-quality (smooth) scaling that keeps the image's pixel format where Qt
    // can; a null result means the new image could not be made.
    if (width <= 0 || height <= 0) return std::nullopt;
    // The ratio is ignored because the caller has settled both sides: `resizeIfNeeded` passes
    // proportional ones, and an inpaint target is meant to stretch.
    QImage resized = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (resized.isNull()) return std::nullopt;
    return resized;
}

// MARK: - Guide modes

QImage ImagePreprocessingService::processPose(const QImage& image) {
    auto bodies = detector_->detectHumanBodyPoses(image);
    auto faces = detector_->detectFaceLandmarks(image);
    // Faces are drawn only as an addition to a body; a picture with faces but no body gives no
    // pose image.
    if (bodies.empty()) throw PreprocessingError::noPoseDetected();
    return renderColoredPoseSkeleton(bodies, faces, image.size());
}

QImage ImagePreprocessingService::processDepth(const QImage& image) {
    // A person-segmentation mask stretched over the picture, or the picture in
    // grey when there is no mask.
    const std::optional<QImage> mask = detector_->segmentPersons(image);
    if (mask && !mask->isNull()) {
        const QImage scaled = renderFilterChain([&] {
            cv::Mat grey, resized;
            cv::cvtColor(matFromImage(*mask), grey, cv::COLOR_RGBA2GRAY);
            // Stretches the mask to the picture's exact size, whatever its own proportions, so
            // that both line up pixel for pixel. The zero factors tell OpenCV to derive the scale
            // from the given size.
            cv::resize(grey, resized, cv::Size(image.width(), image.height()), 0, 0, cv::INTER_LINEAR);
            return resized;
        });
        return scaled;
    }
    return createGrayscaleImage(image);
}

QImage ImagePreprocessingService::processCanny(const QImage& image) {
    // Dark edges on white: mono, edges of intensity 5, inverted.
    return renderFilterChain([&] {
        const cv::Mat mono = guide_filters::photoEffectMono(matFromImage(image));
        // A flat area gives 0 and turns white after the inversion. A sharp step of 0.2 gives 4 ·
        // 0.2 · 0.25 · 5 = 1, so steps of that height or more come out fully black.
        const cv::Mat edges = guide_filters::edges(mono, 5.0);
        return guide_filters::toGrey8(guide_filters::colorInvert(edges));
    });
}

QImage ImagePreprocessingService::processHED(const QImage& image) {
    // A soft line drawing: mono, Gaussian blur of radius 1.5, line overlay. The
    // blur's wider extent is kept (the result is not cropped to the picture).
    // The overlay gives black lines on transparency; dropping the alpha would
    // leave them black on black, so they are laid on the white page they are
    // drawn for.
    return renderFilterChain([&] {
        const cv::Mat mono = guide_filters::photoEffectMono(matFromImage(image));
        // The margin is ceil(3 · 1.5) = 5 pixels on each side, so a 1024x768 picture gives a
        // 1034x778 drawing.
        const cv::Mat blurred = guide_filters::gaussianBlur(mono, 1.5);
        // A gradient magnitude of 0.5 gives an opacity of 0.5 · 0.8 − 0.02 = 0.38, which on white
        // becomes grey 0.62, or 158 of 255. Magnitudes up to 0.025 stay below the threshold and
        // leave the page white.
        const cv::Mat lines = guide_filters::lineOverlay(
            blurred, {.noiseLevel = 0.5, .sharpness = 0.7, .edgeIntensity = 0.8, .threshold = 0.02, .contrast = 1.0});
        return guide_filters::toGrey8(guide_filters::linesOverWhite(lines));
    });
}

QImage ImagePreprocessingService::createGrayscaleImage(const QImage& image) {
    return renderFilterChain(
        [&] { return guide_filters::toGrey8(guide_filters::photoEffectMono(matFromImage(image))); });
}

// MARK: - Pose skeleton

QImage ImagePreprocessingService::renderColoredPoseSkeleton(
    const std::vector<HumanBodyPoseObservation>& bodyObservations, const std::vector<FaceObservation>& faceObservations,
    QSize size) {
    const int W = size.width();
    const int H = size.height();
    // 8-bit RGBA, premultiplied alpha last.
    QImage canvas(W, H, QImage::Format_RGBA8888_Premultiplied);
    if (W <= 0 || H <= 0 || canvas.isNull()) throw PreprocessingError::renderFailed("no pose canvas");
    // A new QImage has uninitialised pixels, so the background must be filled before drawing.
    canvas.fill(Qt::black);

    // Sizes follow the width alone.
    const double lineWidth = std::max(W / 180.0, 3.0);
    // At a width of 1024 the line is about 5.7 wide, a joint's radius 7.3 and a face dot's 3.4.
    // The minimums take over below widths of 540, 560 and 600, keeping marks visible on small
    // pictures.
    const double jointRadius = std::max(W / 140.0, 4.0);
    const double faceDotRadius = std::max(W / 300.0, 2.0);

    // Positions are normalised with the origin at the lower left; the canvas has
    // its origin at the top left, so y is flipped to put each mark over the body
    // part it stands for.
    const auto canvasPoint = [&](double x, double y) { return QPointF(x * W, (1.0 - y) * H); };

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen;
    // Round caps close the gaps where two bones meet at an angle.
    pen.setCapStyle(Qt::RoundCap);
    pen.setWidthF(lineWidth);

    for (const auto& body : bodyObservations) {
        painter.setBrush(Qt::NoBrush);
        for (const auto& bone : bones) {
            const auto from = body.recognizedPoint(bone.from);
            const auto to = body.recognizedPoint(bone.to);
            if (!from || !to) continue;
            // Both ends must be above the limit; a bone with one doubtful end is left out, though
            // its other joint is still drawn.
            if (from->confidence > minimumJointConfidence && to->confidence > minimumJointConfidence) {
                pen.setColor(bone.color);
                painter.setPen(pen);
                painter.drawLine(canvasPoint(from->location.x(), from->location.y()),
                                 canvasPoint(to->location.x(), to->location.y()));
            }
        }
        // Without a pen the discs keep their exact radius; the bone pen would add an outline of
        // half its width. The next body's bones set their pen again.
        painter.setPen(Qt::NoPen);
        for (const auto& joint : joints) {
            const auto point = body.recognizedPoint(joint.joint);
            if (!point || point->confidence <= minimumJointConfidence) continue;
            painter.setBrush(joint.color);
            painter.drawEllipse(canvasPoint(point->location.x(), point->location.y()), jointRadius, jointRadius);
        }
    }

    // Needed when the body list is empty, since the painter's default pen would then outline the
    // face dots.
    painter.setPen(Qt::NoPen);
    for (const auto& face : faceObservations) {
        if (!face.landmarks) continue;
        const NormalizedRect& box = face.boundingBox;
        for (const auto& [region, color] : faceRegions) {
            const auto points = face.landmarks->find(region);
            if (points == face.landmarks->end()) continue;
            painter.setBrush(color);
            for (const QPointF& p : points->second) {
                // Landmark points are relative to the face box, so they are first mapped into the
                // picture. With a box at x 0.4 of width 0.2, a point at 0.5 lands at 0.5 of the
                // picture's width; with y 0.6, height 0.2 and a point at 0.5, it lies at 0.7 from
                // the bottom, drawn at 0.3 from the top.
                painter.drawEllipse(canvasPoint(box.x + p.x() * box.width, box.y + p.y() * box.height), faceDotRadius,
                                    faceDotRadius);
            }
        }
    }
    // Detaches the painter before the canvas is returned; otherwise it would still be active on
    // the image while the return value is made.
    painter.end();
    return canvas;
}

}  // namespace quorvane
