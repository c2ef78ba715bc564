#pragma once
// Guide-image preprocessing: turns a picture file into the guide image of every
// guide mode, and prepares the source picture of an inpainting request.
//
// The service handles one operation at a time: each public operation holds the
// service's lock from start to end, and within `processAllModes` the modes are
// computed one after another. Results hold shared, read-only QImages and may be
// passed between threads.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QColor>
#include <QImage>
#include <QSize>
#include <QSizeF>

#include "core/models/guide_image_mode.h"
#include "core/services/preprocessing_error.h"
#include "core/services/vision_detector.h"
#include "kit/log/logger.h"

namespace quorvane {

class ImagePreprocessingService {
public:
    struct PreprocessingResult {
        /// The guide image of each mode that could be made; `original` is always present.
        std::map<GuideImageMode, QImage> images;
        /// The picture's size as decoded, in pixels.
        QSizeF originalSize;
        /// The size after fitting to the maximum dimension.
        QSizeF processedSize;
        bool wasResized = false;
    };

    struct InpaintSourceResult {
        QImage processedImage;
        QSizeF originalSize;
        QSizeF processedSize;
        bool wasResized = false;
    };

    /// The colours of the pose skeleton.
    struct PoseColors {
        static const QColor neck;
        static const QColor rightShoulder;
        static const QColor rightArm;
        static const QColor leftShoulder;
        static const QColor leftArm;
        static const QColor spine;
        static const QColor rightLeg;
        static const QColor leftLeg;
        static const QColor rightHip;
        static const QColor leftHip;
        static const QColor face;
        static const QColor eyes;
    };

    /// `maxDimension`: the longest side, in pixels, that guide images are fitted
    /// to (the application uses 2048). `detector` finds people for the pose and
    /// depth modes; the default finds nothing.
    ImagePreprocessingService(kit::log::Logger logger, int maxDimension,
                              std::shared_ptr<VisionDetector> detector = std::make_shared<NoVisionDetector>());

    /// Loads the picture, fits it to the maximum dimension and makes the guide
    /// image of every mode from it. A mode that cannot be made is left out of the
    /// result. Throws `PreprocessingError` (`imageLoadFailed`) for a file that
    /// cannot be read as an image.
    PreprocessingResult processAllModes(const std::filesystem::path& url);

    /// Loads an inpainting source: stretched to the target size when both
    /// dimensions are given, otherwise fitted to the maximum dimension. Throws
    /// `PreprocessingError` (`imageLoadFailed`).
    InpaintSourceResult processInpaintSource(const std::filesystem::path& url,
                                             std::optional<int> targetWidth = std::nullopt,
                                             std::optional<int> targetHeight = std::nullopt);

    /// Writes `image` as PNG into the temporary folder, named "guide_" + the
    /// mode's raw value + "_" + a new UUID + ".png", and returns the file's path.
    /// Throws `PreprocessingError` (`saveFailed`).
    std::filesystem::path saveProcessedImage(const QImage& image, GuideImageMode mode);

    /// The size a picture of `size` is fitted to: unchanged when neither side
    /// exceeds `maxDimension`, else both sides scaled by maxDimension / longest
    /// side and truncated to whole pixels.
    static QSize fittedSize(QSize size, int maxDimension);

    /// The picture shown while a file is prepared: read as preparation reads it,
    /// and fitted as preparation fits it (a picture fitted to nothing is kept as
    /// read), so a photo of a hundred megapixels is not held whole beside the copy
    /// preparation reads. Nothing when the file does not read as a picture.
    static std::optional<QImage> readPreviewPicture(const std::filesystem::path& url, int maxDimension);

    /// Draws the pose skeleton of every body and the landmark dots of every face
    /// on an opaque black canvas of `size` pixels. Throws `PreprocessingError`
    /// (`renderFailed`) when the canvas cannot be made.
    static QImage renderColoredPoseSkeleton(const std::vector<HumanBodyPoseObservation>& bodyObservations,
                                            const std::vector<FaceObservation>& faceObservations, QSize size);

private:
    QImage loadImage(const std::filesystem::path& url) const;
    std::pair<QImage, bool> resizeIfNeeded(const QImage& image) const;
    static std::optional<QImage> resizeToTarget(const QImage& image, int width, int height);

    QImage processPose(const QImage& image);
    QImage processDepth(const QImage& image);
    QImage processCanny(const QImage& image);
    QImage processHED(const QImage& image);
    QImage createGrayscaleImage(const QImage& image);

    std::mutex mutex_;
    kit::log::Logger logger_;
    int maxDimension_;
    std::shared_ptr<VisionDetector> detector_;
};

}  // namespace quorvane
