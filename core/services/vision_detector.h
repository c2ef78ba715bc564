#pragma once
// What guide-image preprocessing asks of a vision detector: the body joints of
// every person, faces with their landmark regions, and a person-segmentation
// mask.
//
// Positions are normalised to 0…1 with the origin at the lower left of the
// picture (y grows upwards), as body-pose and face-landmark detectors report
// them; the pose renderer maps them onto its top-left canvas.

#include <map>
#include <optional>
#include <vector>

#include <QImage>
#include <QPointF>

namespace quorvane {

/// The joints of a human body pose that the pose mode draws.
enum class BodyJoint {
    nose,
    neck,
    root,
    rightShoulder,
    rightElbow,
    rightWrist,
    leftShoulder,
    leftElbow,
    leftWrist,
    rightHip,
    rightKnee,
    rightAnkle,
    leftHip,
    leftKnee,
    leftAnkle,
};

/// A joint as found: its normalised location and the detector's confidence (0…1).
struct RecognizedPoint {
    QPointF location;
    float confidence = 0;
};

/// One person's body pose.
struct HumanBodyPoseObservation {
    /// The joints the detector could give; the others are absent.
    std::map<BodyJoint, RecognizedPoint> points;

    std::optional<RecognizedPoint> recognizedPoint(BodyJoint joint) const {
        const auto found = points.find(joint);
        if (found == points.end()) return std::nullopt;
        return found->second;
    }
};

/// The landmark regions of a face that the pose mode draws.
enum class FaceLandmarkRegion { faceContour, nose, outerLips, leftEye, rightEye, leftEyebrow, rightEyebrow };

/// A rectangle normalised to the picture, origin at its lower left: (x, y) is
/// the rectangle's lower-left corner.
struct NormalizedRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

/// One face.
struct FaceObservation {
    NormalizedRect boundingBox;
    /// Each found region's points, normalised to the bounding box (origin at its
    /// lower left); nothing when the detector found no landmarks for this face.
    std::optional<std::map<FaceLandmarkRegion, std::vector<QPointF>>> landmarks;
};

/// The detectors behind the pose and depth modes. Each call may throw; the
/// error reaches the caller unchanged.
class VisionDetector {
public:
    virtual ~VisionDetector() = default;

    /// The body pose of every person in the picture (none: an empty list).
    virtual std::vector<HumanBodyPoseObservation> detectHumanBodyPoses(const QImage& image) = 0;
    /// Every face in the picture with its landmarks.
    virtual std::vector<FaceObservation> detectFaceLandmarks(const QImage& image) = 0;
    /// A mask of the people in the picture (8-bit grey, white where a person is,
    /// of any size), or nothing when the detector gives no mask.
    virtual std::optional<QImage> segmentPersons(const QImage& image) = 0;
};

/// The detector of this platform, which has no body-pose, face-landmark or
/// person-segmentation model: it finds nothing.
class NoVisionDetector final : public VisionDetector {
public:
    std::vector<HumanBodyPoseObservation> detectHumanBodyPoses(const QImage&) override { return {}; }
    std::vector<FaceObservation> detectFaceLandmarks(const QImage&) override { return {}; }
    std::optional<QImage> segmentPersons(const QImage&) override { return std::nullopt; }
};

}  // namespace quorvane
