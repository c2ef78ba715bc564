/*
 * Renders pose skeletons from hand-made observations and checks single pixels and painted areas of
 * the result. Observations use normalised coordinates with the origin at the lower left, while
 * image rows count from the top, so the pixel helpers flip y before they look. Colours at joints
 * and at bone midpoints show what was drawn and what lies on top; summed blue coverage gives line
 * widths and dot radii. The confidence cut-off, the order of bodies and faces, and the error for
 * an empty canvas are covered too.
 */
#include <cmath>
#include <filesystem>
#include <numbers>

#include <gtest/gtest.h>

#include "core/services/image_preprocessing_service.h"

using namespace quorvane;
using Colors = ImagePreprocessingService::PoseColors;

namespace {

// Builds one person from (joint, x, y, confidence) tuples. Points are stored by joint, so a joint
// listed twice keeps its last entry; two knees of the same side need two bodies.
HumanBodyPoseObservation body(std::initializer_list<std::tuple<BodyJoint, double, double, float>> points) {
    HumanBodyPoseObservation observation;
    for (const auto& [joint, x, y, confidence] : points) observation.points[joint] = {{x, y}, confidence};
    return observation;
}

// The region points are relative to the box, not to the canvas.
FaceObservation face(NormalizedRect box, std::map<FaceLandmarkRegion, std::vector<QPointF>> regions) {
    return {box, std::move(regions)};
}

/// Whether the pixel at the canvas position of normalised (x, y) (origin lower left) has `color`.
::testing::AssertionResult hasColor(const QImage& image, double x, double y, const QColor& color) {
    // Both coordinates are truncated to whole pixels: on a 300 x 400 image (0.5, 0.5) reads column
    // 150 and row 200. x and y must stay below 1 and above 0 respectively, or the position falls
    // outside the image.
    const int px = static_cast<int>(x * image.width());
    const int py = static_cast<int>((1.0 - y) * image.height());
    const QColor found = image.pixelColor(px, py);
    const QColor expected = color.toRgb();
    // Each channel may be off by one, which allows for rounding while painting, but the pixel must
    // be fully opaque.
    if (std::abs(found.red() - expected.red()) <= 1 && std::abs(found.green() - expected.green()) <= 1 &&
        std::abs(found.blue() - expected.blue()) <= 1 && found.alpha() == 255) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "pixel (" << px << ", " << py << ") is " << found.name().toStdString()
                                         << ", expected " << expected.name().toStdString();
}

/// The painted amount of blue in a rectangle, in pixels of full blue.
double blueCoverage(const QImage& image, QRect area) {
    double sum = 0;
    // QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops. Partly covered edge pixels add their fraction, so the sum approximates the true
    // area of the shape. White counts as fully as blue, which lets the face dots be measured in
    // the same way.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) sum += qBlue(image.pixel(x, y)) / 255.0;
    }
    return sum;
}

bool allBlack(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // qRgb sets alpha to 255, so a transparent pixel fails this comparison as well.
            if (image.pixel(x, y) != qRgb(0, 0, 0)) return false;
        }
    }
    return true;
}

}  // namespace

TEST(PoseSkeletonTest, JointsLandOverTheirBodyParts) {
    // A person standing upright: the head high in the picture, the feet low.
    const auto person = body({
        {BodyJoint::nose, 0.50, 0.90, 0.9f},
        {BodyJoint::neck, 0.50, 0.78, 0.9f},
        {BodyJoint::rightShoulder, 0.35, 0.75, 0.9f},
        {BodyJoint::rightElbow, 0.25, 0.62, 0.9f},
        {BodyJoint::rightWrist, 0.20, 0.50, 0.9f},
        {BodyJoint::leftShoulder, 0.65, 0.75, 0.9f},
        {BodyJoint::leftElbow, 0.75, 0.62, 0.9f},
        {BodyJoint::leftWrist, 0.80, 0.50, 0.9f},
        {BodyJoint::root, 0.50, 0.50, 0.9f},
        {BodyJoint::rightHip, 0.40, 0.45, 0.9f},
        {BodyJoint::rightKnee, 0.38, 0.28, 0.9f},
        {BodyJoint::rightAnkle, 0.36, 0.10, 0.9f},
        {BodyJoint::leftHip, 0.60, 0.45, 0.9f},
        {BodyJoint::leftKnee, 0.62, 0.28, 0.9f},
        {BodyJoint::leftAnkle, 0.64, 0.10, 0.9f},
    });
    const QImage image = ImagePreprocessingService::renderColoredPoseSkeleton({person}, {}, QSize(300, 400));
    ASSERT_EQ(image.size(), QSize(300, 400));
    // The picture is also written below the working directory for viewing; no expectation reads it
    // back.
    const auto folder = std::filesystem::current_path() / "preprocessing_output";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / "pose_skeleton.png").string()));

    // Shoulders and hips have colours of their own, while elbow and wrist share the arm's colour
    // and knee and ankle the leg's. Nose and root both take the spine's colour.
    const std::pair<BodyJoint, const QColor&> expected[] = {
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
    };
    for (const auto& [joint, color] : expected) {
        // A failure names the joint by its enum number, as the same check runs for all fifteen.
        SCOPED_TRACE(static_cast<int>(joint));
        const QPointF at = person.points.at(joint).location;
        EXPECT_TRUE(hasColor(image, at.x(), at.y(), color));
    }
    // Head above feet in the image's own rows.
    EXPECT_TRUE(hasColor(image, 0.5, 0.9, Colors::spine));
    // Row 360 is 0.9 * 400, where the nose would land if y were not flipped. The ankles lie on
    // that row too, but at columns 108 and 192, 42 pixels to either side.
    EXPECT_EQ(image.pixel(150, 360), qRgb(0, 0, 0));  // under the nose's mirror image: nothing
    // Bones run between their joints: the upper arm, the shin, the spine.
    EXPECT_TRUE(hasColor(image, 0.30, 0.685, Colors::rightArm));
    // The probes are bone midpoints, clear of the joint dots: knee (0.62, 0.28) and ankle (0.64,
    // 0.10) average to (0.63, 0.19).
    EXPECT_TRUE(hasColor(image, 0.63, 0.19, Colors::leftLeg));
    EXPECT_TRUE(hasColor(image, 0.50, 0.64, Colors::spine));
    // Black background, opaque.
    EXPECT_EQ(image.pixel(5, 5), qRgb(0, 0, 0));
}

TEST(PoseSkeletonTest, SizesFollowTheWidth) {
    struct Case {
        int width, height;
        double lineWidth, jointRadius, faceRadius;
    };
    // The narrow case expects minimum sizes: 300 / 180 is about 1.7, yet the line is 3 wide. The
    // wide case expects plain proportions of the width, about 11.4, 14.6 and 6.8; its height of
    // 600 is far from its width, so a size taken from the height would show.
    const Case cases[] = {
        {300, 200, 3.0, 4.0, 2.0},
        {2048, 600, 2048 / 180.0, 2048 / 140.0, 2048 / 300.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // A horizontal shin (blue), an isolated knee dot (blue) and an isolated face dot (white).
        const auto shin = body({{BodyJoint::rightKnee, 0.1, 0.3, 0.9f}, {BodyJoint::rightAnkle, 0.5, 0.3, 0.9f}});
        // A second person, because one body holds a single right knee. With no ankle beside it, no
        // bone adds to the dot's area.
        const auto knee = body({{BodyJoint::rightKnee, 0.7, 0.7, 0.9f}});
        const auto contour = face({0.8, 0.2, 0.1, 0.1}, {{FaceLandmarkRegion::faceContour, {{0.5, 0.5}}}});
        const QImage image =
            ImagePreprocessingService::renderColoredPoseSkeleton({shin, knee}, {contour}, QSize(c.width, c.height));

        // 0.3 lies halfway along the shin, away from both joint dots, so the blue in this
        // one-pixel column is the line's thickness alone.
        const int column = static_cast<int>(0.3 * c.width);
        EXPECT_NEAR(blueCoverage(image, QRect(column, 0, 1, c.height)), c.lineWidth, 0.1);

        // Works back from area to radius: a disc covers pi * r * r, so r is the square root of
        // area / pi. The window reaches two pixels past the larger joint radius (6 for a radius of
        // 4), leaving room for the truncated centre and soft edges; the face dot is smaller and
        // fits too.
        const auto dotRadius = [&](double x, double y) {
            const QPoint centre(static_cast<int>(x * c.width), static_cast<int>((1 - y) * c.height));
            const int reach = static_cast<int>(std::ceil(c.jointRadius)) + 2;
            const double area = blueCoverage(image, QRect(centre - QPoint(reach, reach), QSize(2 * reach, 2 * reach)));
            return std::sqrt(area / std::numbers::pi);
        };
        EXPECT_NEAR(dotRadius(0.7, 0.7), c.jointRadius, 0.1);
        EXPECT_NEAR(dotRadius(0.85, 0.25), c.faceRadius, 0.1);
    }
}

TEST(PoseSkeletonTest, ConfidenceAtOrBelowTheThresholdIsLeftOut) {
    const auto person = body({
        {BodyJoint::neck, 0.5, 0.8, 0.9f},
        {BodyJoint::root, 0.5, 0.5, 0.1f},           // at the threshold: left out, and so is its bone
        {BodyJoint::leftShoulder, 0.8, 0.8, 0.11f},  // just above: drawn with its bone
    });
    const QImage image = ImagePreprocessingService::renderColoredPoseSkeleton({person}, {}, QSize(300, 300));
    EXPECT_TRUE(hasColor(image, 0.5, 0.8, Colors::neck));
    EXPECT_TRUE(hasColor(image, 0.5, 0.5, Qt::black));
    // Halfway between neck and root, where the bone would run if one accepted end were enough.
    EXPECT_TRUE(hasColor(image, 0.5, 0.65, Qt::black));
    EXPECT_TRUE(hasColor(image, 0.8, 0.8, Colors::leftShoulder));
    EXPECT_TRUE(hasColor(image, 0.65, 0.8, Colors::leftShoulder));

    // Every joint at 0.1 or below: black, but for the face dots.
    const auto faint = body({{BodyJoint::neck, 0.5, 0.8, 0.1f}, {BodyJoint::root, 0.5, 0.5, 0.05f}});
    EXPECT_TRUE(allBlack(ImagePreprocessingService::renderColoredPoseSkeleton({faint}, {}, QSize(100, 100))));
    // The box spans the whole canvas, so the point keeps its coordinates (0.3, 0.6).
    const auto eyes = face({0.0, 0.0, 1.0, 1.0}, {{FaceLandmarkRegion::leftEye, {{0.3, 0.6}}}});
    const QImage withFace = ImagePreprocessingService::renderColoredPoseSkeleton({faint}, {eyes}, QSize(100, 100));
    EXPECT_TRUE(hasColor(withFace, 0.3, 0.6, Colors::eyes));
    EXPECT_TRUE(hasColor(withFace, 0.5, 0.8, Qt::black));
}

TEST(PoseSkeletonTest, FaceRegionsAndDrawingOrder) {
    // Face points are placed inside their box: (0.5, 1.0) of a box at (0.25, 0.25)
    // sized 0.5 lands at (0.5, 0.75) of the canvas.
    const auto landmarks = face({0.25, 0.25, 0.5, 0.5}, {
                                                            {FaceLandmarkRegion::faceContour, {{0.5, 1.0}}},
                                                            {FaceLandmarkRegion::nose, {{0.2, 0.5}}},
                                                            {FaceLandmarkRegion::outerLips, {{0.2, 0.2}}},
                                                            {FaceLandmarkRegion::rightEye, {{0.8, 0.5}}},
                                                            {FaceLandmarkRegion::leftEyebrow, {{0.8, 0.8}}},
                                                            {FaceLandmarkRegion::rightEyebrow, {{0.6, 0.2}}},
                                                        });
    // A face without landmarks stands first in the list and must not keep the next face from being
    // drawn.
    const FaceObservation withoutLandmarks{{0.0, 0.0, 1.0, 1.0}, std::nullopt};
    // Two people meeting at the centre, and the second one's neck under a face point.
    const auto first = body({{BodyJoint::neck, 0.5, 0.5, 0.9f}, {BodyJoint::nose, 0.1, 0.1, 0.9f}});
    const auto second = body({{BodyJoint::root, 0.5, 0.5, 0.9f}, {BodyJoint::neck, 0.5, 0.75, 0.9f}});
    const QImage image = ImagePreprocessingService::renderColoredPoseSkeleton(
        {first, second}, {withoutLandmarks, landmarks}, QSize(400, 400));

    EXPECT_TRUE(hasColor(image, 0.5, 0.5, Colors::spine));  // the second person over the first
    EXPECT_TRUE(hasColor(image, 0.5, 0.75, Colors::face));  // faces over bodies
    // The nose point: 0.25 + 0.2 * 0.5 = 0.35 across and 0.25 + 0.5 * 0.5 = 0.5 up. Contour, nose
    // and lips share the face colour.
    EXPECT_TRUE(hasColor(image, 0.35, 0.5, Colors::face));
    EXPECT_TRUE(hasColor(image, 0.35, 0.35, Colors::face));
    EXPECT_TRUE(hasColor(image, 0.65, 0.5, Colors::eyes));
    EXPECT_TRUE(hasColor(image, 0.65, 0.65, Colors::eyes));  // eyebrows in the eye colour
    EXPECT_TRUE(hasColor(image, 0.55, 0.35, Colors::eyes));
    EXPECT_TRUE(hasColor(image, 0.1, 0.1, Colors::spine));
}

TEST(PoseSkeletonTest, AnEmptyCanvasCannotBeRendered) {
    try {
        // A width of 0 is enough to fail, although the height is 10.
        ImagePreprocessingService::renderColoredPoseSkeleton({}, {}, QSize(0, 10));
        ADD_FAILURE() << "no error";
    } catch (const PreprocessingError& error) {
        EXPECT_EQ(error.kind(), PreprocessingError::Kind::renderFailed);
        EXPECT_EQ(error.description(), "Failed to render processed image");
    }
}
