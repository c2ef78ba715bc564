/*
 * Tests how a picture file becomes guide images: loading, fitting to a maximum dimension, deriving
 * the modes and saving a result as PNG. Most fixtures are drawn with Qt, written into a temporary
 * folder and handed to the service by path, so real file reading and decoding take part. Pose and
 * person mask come from a fake detector whose public fields a test changes between calls, which
 * makes the presence of each mode predictable. Log lines are read through a capture that has to
 * exist before the call it observes, and failures are checked by kind and description.
 */
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include "core/services/image_preprocessing_service.h"
#include "kit/log/logger.h"
#include "tests/support/temp_dir.h"

using namespace quorvane;
using quorvane::testing::TempDir;

namespace {

// The service logs under this name and the captures filter by it, so both sides have to use the
// same constant.
const char* const label = "quorvane.preprocessing";

// A failed save throws, which ends the calling test even from a nested helper; a fatal gtest
// assertion would only return from this function.
void writeImage(const QImage& image, const std::filesystem::path& path, const char* format = "png") {
    if (!image.save(QString::fromStdString(path.string()), format)) throw std::runtime_error("cannot write fixture");
}

/// A plain picture, written as BMP (quick to write at any size).
std::filesystem::path writePicture(const TempDir& dir, const std::string& name, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(90, 140, 200));
    const auto path = dir / name;
    // The format is BMP whatever extension the name has, so callers pass a name ending in .bmp.
    writeImage(image, path, "bmp");
    return path;
}

/// A picture without a person: sky, sun, a hill and a lake.
QImage landscape(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The gradient runs only from top to bottom, so a row of sky has one colour and changes too
    // slowly to give a strong edge. Later checks rely on pixel (100, 20) being plain sky.
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(70, 130, 210));
    sky.setColorAt(1, QColor(200, 225, 245));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(250, 220, 90));
    // Both radii come from the height, so the sun stays round at any aspect ratio: at 640x400 the
    // centre is (512, 80) and the radius 32.
    painter.drawEllipse(QPointF(width * 0.8, height * 0.2), height * 0.08, height * 0.08);
    QPainterPath hill;
    // The outline starts on the left edge at 60 % of the height. The line checks depend on this:
    // after fitting to 512x320 it lies at row 0.6 * 320 = 192.
    hill.moveTo(0, height * 0.6);
    hill.cubicTo(width * 0.3, height * 0.35, width * 0.6, height * 0.7, width, height * 0.5);
    hill.lineTo(width, height);
    hill.lineTo(0, height);
    painter.setBrush(QColor(60, 120, 50));
    painter.drawPath(hill);
    painter.setBrush(QColor(40, 70, 140));
    painter.drawEllipse(QPointF(width * 0.35, height * 0.85), width * 0.2, height * 0.06);
    return image;
}

/// The folder where the guide images of a test are left for a person to look at.
std::filesystem::path outputFolder(const std::string& name) {
    // This lies under the working directory and not in a TempDir, so the images outlive the test;
    // a later run writes over files of the same name.
    const auto folder = std::filesystem::current_path() / "preprocessing_output" / name;
    std::filesystem::create_directories(folder);
    return folder;
}

// Averages the grey values, from 0 for black to 255 for white. Rows are fetched one by one because
// QImage pads its lines to a multiple of four bytes. The image must not be empty, or the result is
// zero divided by zero.
double meanGrey(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x) sum += row[x];
    }
    return sum / (double(grey.width()) * grey.height());
}

/// A detector that reports what it is given, or throws when told to.
class FakeDetector : public VisionDetector {
public:
    std::vector<HumanBodyPoseObservation> bodies;
    std::vector<FaceObservation> faces;
    std::optional<QImage> mask;
    // Makes the pose and mask calls throw. The face call ignores it and still returns its list.
    bool fails = false;

    std::vector<HumanBodyPoseObservation> detectHumanBodyPoses(const QImage&) override {
        if (fails) throw std::runtime_error("detector failed");
        return bodies;
    }
    std::vector<FaceObservation> detectFaceLandmarks(const QImage&) override { return faces; }
    std::optional<QImage> segmentPersons(const QImage&) override {
        if (fails) throw std::runtime_error("detector failed");
        return mask;
    }
};

// Lists the modes in the iteration order of the result's container, so comparing with a literal
// vector checks presence and order together.
std::vector<GuideImageMode> modesOf(const ImagePreprocessingService::PreprocessingResult& result) {
    std::vector<GuideImageMode> modes;
    for (const auto& entry : result.images) modes.push_back(entry.first);
    return modes;
}

}  // namespace

// Checks the size calculation alone, then the same numbers through a real file. For 3000x2000 the
// scale is 2048 / 3000, and 2000 times that is 1365.33, cut to 1365. For 2215x1000 the short side
// is 924.6, cut to 924. Pictures already within 2048 are not enlarged.
TEST(ImagePreprocessingServiceTest, FitsToTheLongestSide) {
    struct Case {
        int width, height;
        int fittedWidth, fittedHeight;
        bool resized;
    };
    const Case cases[] = {
        {4000, 3000, 2048, 1536, true}, {3000, 2000, 2048, 1365, true},  // the short side is rounded down
        {2215, 1000, 2047, 924, true},                                   // 2048 / 2215 * 2215 falls just below 2048
        {1000, 2215, 924, 2047, true},  {2048, 1000, 2048, 1000, false}, {640, 480, 640, 480, false},
    };
    TempDir dir;
    ImagePreprocessingService service(kit::log::Logger(label), 2048);
    for (const auto& c : cases) {
        // The same text names the file, the trace and the old size in the expected log line.
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        EXPECT_EQ(ImagePreprocessingService::fittedSize({c.width, c.height}, 2048),
                  QSize(c.fittedWidth, c.fittedHeight));

        const auto path = writePicture(dir, name + ".bmp", c.width, c.height);
        // A new capture for each case keeps the messages of earlier pictures out of the exact
        // comparison below.
        kit::log::LogCapture capture;
        const auto result = service.processInpaintSource(path);
        EXPECT_EQ(result.originalSize, QSizeF(c.width, c.height));
        EXPECT_EQ(result.processedSize, QSizeF(c.fittedWidth, c.fittedHeight));
        EXPECT_EQ(result.processedImage.size(), QSize(c.fittedWidth, c.fittedHeight));
        EXPECT_EQ(result.wasResized, c.resized);
        // The list is compared as a whole, so a picture that keeps its size may log this one line
        // and nothing more at info level.
        std::vector<std::string> expectedLog{"Processing inpaint source image: " + name + ".bmp"};
        if (c.resized) {
            expectedLog.push_back("Resized inpaint source from " + name + " to " + std::to_string(c.fittedWidth) + "x" +
                                  std::to_string(c.fittedHeight));
        }
        EXPECT_EQ(capture.messages(label, kit::log::Level::info), expectedLog);
    }
}

TEST(ImagePreprocessingServiceTest, APhotoOf48MegapixelsReads) {
    // Qt refuses by default to decode pictures whose pixels take more than 128 MB.
    TempDir dir;
    // 8000 * 6000 pixels of 4 bytes are 192 million bytes, well above that limit.
    QImage photo(8000, 6000, QImage::Format_RGB32);
    photo.fill(QColor(90, 140, 200));
    writeImage(photo, dir / "photo.jpg", "jpg");
    ImagePreprocessingService service(kit::log::Logger(label), 2048);
    // The scale is 2048 / 8000 = 0.256, which gives 2048x1536. Both entry points are tried, since
    // each has to get past the limit.
    EXPECT_EQ(service.processInpaintSource(dir / "photo.jpg").processedSize, QSizeF(2048, 1536));
    EXPECT_EQ(service.processAllModes(dir / "photo.jpg").originalSize, QSizeF(8000, 6000));
}

// Two usable targets stretch the picture to exactly that size, even beyond the maximum dimension
// and without keeping the proportions. With one missing, or a width of zero, both are ignored and
// the picture is fitted: 200 * 256 / 300 = 170.67, cut to 170. A target equal to the picture
// leaves it at 300x200 although 300 is above the maximum.
TEST(ImagePreprocessingServiceTest, InpaintSourceTargets) {
    struct Case {
        const char* name;
        std::optional<int> width, height;
        QSize size;
        bool resized;
    };
    // A 300x200 picture and a maximum dimension of 256.
    const Case cases[] = {
        {"both targets stretch", 512, 512, {512, 512}, true},
        {"target equal to the picture", 300, 200, {300, 200}, false},
        {"only a width fits", 512, std::nullopt, {256, 170}, true},
        {"only a height fits", std::nullopt, 100, {256, 170}, true},
        {"no target fits", std::nullopt, std::nullopt, {256, 170}, true},
        {"an impossible target fits", 0, 100, {256, 170}, true},
    };
    TempDir dir;
    const auto path = writePicture(dir, "source.bmp", 300, 200);
    ImagePreprocessingService service(kit::log::Logger(label), 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = service.processInpaintSource(path, c.width, c.height);
        EXPECT_EQ(result.processedImage.size(), c.size);
        EXPECT_EQ(result.processedSize, QSizeF(c.size));
        EXPECT_EQ(result.originalSize, QSizeF(300, 200));
        EXPECT_EQ(result.wasResized, c.resized);
    }
}

// Each fails at once: a named pipe or a device is not even opened for reading
// (the first would wait for a writer forever, the second never ends).
TEST(ImagePreprocessingServiceTest, UnreadableFilesFailToLoad) {
    TempDir dir;
    quorvane::testing::writeText(dir / "notes.png", "not an image at all");
    // Asserted, because without the pipe this case would only repeat the one of the missing file.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    // The link reaches a device without creating a device node, which needs special rights. The
    // service has to judge what the link points to, not the link.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
    std::filesystem::create_directory(dir / "folder.png");
    const std::filesystem::path files[] = {dir / "notes.png", dir / "missing.jpg", dir / "pipe.png",
                                           dir / "zero.png", dir / "folder.png"};
    ImagePreprocessingService service(kit::log::Logger(label), 2048);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // The message carries the file name only, not the folder.
        const std::string expected = "Failed to load image: " + file.filename().string();
        // Operation 0 makes guide images and operation 1 prepares an inpaint source; both have to
        // report the same kind and text.
        for (int operation = 0; operation < 2; ++operation) {
            try {
                if (operation == 0) {
                    service.processAllModes(file);
                } else {
                    service.processInpaintSource(file, 64, 64);
                }
                // Reached only when the call returned normally. An exception of another type is
                // not caught here and fails the test by itself.
                ADD_FAILURE() << "no error";
            } catch (const PreprocessingError& error) {
                EXPECT_EQ(error.kind(), PreprocessingError::Kind::imageLoadFailed);
                EXPECT_EQ(error.description(), expected);
            }
        }
    }
}

// Gives a JPEG a rotation tag, proves with Qt's own reader that the tag is understood, and only
// then checks that the service keeps the stored pixel layout.
TEST(ImagePreprocessingServiceTest, OrientationMetadataIsNotApplied) {
    // A 40x20 JPEG that says "rotate 90° clockwise" in its EXIF block.
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "jpg"));
    // The length counts its own two bytes and what follows, but not the marker: 2 + 6 + 8 + 2 + 12
    // + 4 = 34. It has to be adjusted whenever the block changes.
    const char exifBlock[] = {
        '\xFF', '\xE1', 0,   34,                           // APP1 marker, length 34
        'E',    'x',    'i', 'f', 0, 0,                    // EXIF header
        'M',    'M',    0,   42,  0, 0, 0, 8,              // big-endian TIFF header, first directory at 8
        0,      1,                                         // one entry:
        '\x01', '\x12', 0,   3,   0, 0, 0, 1, 0, 6, 0, 0,  // orientation (short) = 6
        0,      0,      0,   0,                            // no next directory
    };
    // A JPEG begins with a two-byte start marker, so the block goes right behind it. The size is
    // passed explicitly because the block contains zero bytes, where a C string would end.
    jpeg.insert(2, QByteArray(exifBlock, sizeof exifBlock));
    TempDir dir;
    const auto path = dir / "rotated.jpg";
    {
        // The inner scope closes the stream, so the bytes are in the file before a reader opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(jpeg.constData(), jpeg.size());
    }
    QImageReader rotating(QString::fromStdString(path.string()));
    // If Qt did not see the tag, the checks on the service would pass without proving anything;
    // here 40x20 has to come out as 20x40.
    rotating.setAutoTransform(true);
    ASSERT_EQ(rotating.read().size(), QSize(20, 40)) << "the fixture's orientation is not read";

    ImagePreprocessingService service(kit::log::Logger(label), 2048);
    const auto result = service.processInpaintSource(path);
    EXPECT_EQ(result.processedImage.size(), QSize(40, 20));
    EXPECT_EQ(result.originalSize, QSizeF(40, 20));
}

// Runs all modes without a detector, so there is no pose entry and depth falls back to the grey
// picture. Fitting 640x400 to 512 uses the scale 0.8 and gives 512x320.
TEST(ImagePreprocessingServiceTest, PictureWithoutAPerson) {
    TempDir dir;
    const auto path = dir / "landscape.jpg";
    writeImage(landscape(640, 400), path, "jpg");
    ImagePreprocessingService service(kit::log::Logger(label), 512);

    kit::log::LogCapture capture;
    const auto result = service.processAllModes(path);

    EXPECT_EQ(modesOf(result), (std::vector<GuideImageMode>{GuideImageMode::original, GuideImageMode::depth,
                                                            GuideImageMode::canny, GuideImageMode::hed}));
    EXPECT_EQ(capture.messages(label, kit::log::Level::info),
              (std::vector<std::string>{"Processing image for all guide modes: landscape.jpg",
                                        "Resized image from 640x400 to 512x320",
                                        "Preprocessing complete: 4 modes available"}));
    EXPECT_EQ(result.originalSize, QSizeF(640, 400));
    EXPECT_EQ(result.processedSize, QSizeF(512, 320));
    EXPECT_TRUE(result.wasResized);

    const auto folder = outputFolder("landscape");
    // Written before the pixel checks, so the pictures are there to look at when one of those
    // fails.
    for (const auto& [mode, image] : result.images) writeImage(image, folder / (mode.rawValue() + ".png"));
    std::cout << "Guide images written to " << folder << "\n";

    const QImage& original = result.images.at(GuideImageMode::original);
    const QImage& depth = result.images.at(GuideImageMode::depth);
    const QImage& canny = result.images.at(GuideImageMode::canny);
    const QImage& hed = result.images.at(GuideImageMode::hed);
    EXPECT_EQ(original.size(), QSize(512, 320));
    EXPECT_EQ(canny.size(), QSize(512, 320));
    // Without a person mask, depth is the picture in grey.
    EXPECT_EQ(depth.size(), QSize(512, 320));
    const QRgb sky = original.pixel(100, 20);
    // The expected value uses the common luma weights, and the tolerance of 1 covers rounding. For
    // a pixel with equal channels qGray returns just that channel value, so it reads the depth
    // image exactly.
    EXPECT_NEAR(qGray(depth.pixel(100, 20)), 0.299 * qRed(sky) + 0.587 * qGreen(sky) + 0.114 * qBlue(sky), 1.0);
    // The HED image keeps the blur's wider extent: 5 pixels on each side.
    EXPECT_EQ(hed.size(), QSize(522, 330));

    // Canny and HED are dark lines on white: mostly white, never all black once
    // the alpha is gone, with the hill's outline drawn darker than the sky.
    for (const QImage* lines : {&canny, &hed}) {
        // Without an alpha channel the white background has to be stored in the pixels and cannot
        // come from whatever lies behind the image.
        EXPECT_FALSE(lines->hasAlphaChannel());
        EXPECT_GT(meanGrey(*lines), 200.0);
    }
    EXPECT_LT(qGray(canny.pixel(0, 192)), 128);   // the hill meets the left edge at 60 % of the height
    EXPECT_GT(qGray(canny.pixel(100, 20)), 240);  // plain sky
    // Searches picture column 2, shifted by the 5-pixel border, through rows 5 to 324, which hold
    // the 320 picture rows. Row 0 in the border is only the starting value.
    int darkestHedRow = 0;
    for (int y = 5; y < 325; ++y) {
        if (qGray(hed.pixel(5 + 2, y)) < qGray(hed.pixel(5 + 2, darkestHedRow))) darkestHedRow = y;
    }
    // The outline is expected at row 197. The tolerance allows for the width of the blurred line
    // and for the hill, which has already risen about one row at column 2.
    EXPECT_NEAR(darkestHedRow, 5 + 192, 4);
}

TEST(ImagePreprocessingServiceTest, DetectorResultsMakeThePoseAndDepthModes) {
    TempDir dir;
    const auto path = dir / "person.png";
    writeImage(landscape(200, 100), path);

    // The test keeps its own pointer to the detector it hands over, so a changed field takes
    // effect in the next call of the same service.
    auto detector = std::make_shared<FakeDetector>();
    ImagePreprocessingService service(kit::log::Logger(label), 2048, detector);

    // A person: the pose image has the picture's size, the depth image is the
    // mask stretched over the picture.
    HumanBodyPoseObservation body;
    // The position is a fraction of the picture: (0.5, 0.5) falls on pixel (100, 50) of 200x100.
    // At the centre it makes no difference whether y counts from the top or the bottom.
    body.points[BodyJoint::neck] = {{0.5, 0.5}, 0.9f};
    detector->bodies = {body};
    // One black and one white pixel become the left and right half when stretched to 200x100. The
    // checks at x = 10 and x = 190 stay far from the middle, where scaling could blend the two.
    QImage mask(2, 1, QImage::Format_Grayscale8);
    mask.setPixel(0, 0, qRgb(0, 0, 0));
    mask.setPixel(1, 0, qRgb(255, 255, 255));
    detector->mask = mask;
    {
        kit::log::LogCapture capture;
        const auto result = service.processAllModes(path);
        EXPECT_EQ(result.images.size(), 5u);
        EXPECT_TRUE(capture.contains("Preprocessing complete: 5 modes available"));
        const QImage& pose = result.images.at(GuideImageMode::pose);
        EXPECT_EQ(pose.size(), QSize(200, 100));
        const QColor neck = pose.pixelColor(100, 50);  // the neck's orange (1, 0.5, 0)
        EXPECT_EQ(neck.red(), 255);
        // Half of 255 is 127.5, which may be stored as 127 or 128.
        EXPECT_NEAR(neck.green(), 128, 1);
        EXPECT_EQ(neck.blue(), 0);
        const QImage& depth = result.images.at(GuideImageMode::depth);
        ASSERT_EQ(depth.size(), QSize(200, 100));
        EXPECT_EQ(qGray(depth.pixel(10, 50)), 0);
        EXPECT_EQ(qGray(depth.pixel(190, 50)), 255);
    }

    // Faces alone never make a pose image.
    FaceObservation face;
    face.boundingBox = {0.25, 0.25, 0.5, 0.5};
    // The landmarks start out empty, so the container has to be created before the next line may
    // index into it.
    face.landmarks.emplace();
    (*face.landmarks)[FaceLandmarkRegion::nose] = {{0.5, 0.5}};
    detector->bodies.clear();
    detector->faces = {face};
    EXPECT_EQ(modesOf(service.processAllModes(path)),
              (std::vector<GuideImageMode>{GuideImageMode::original, GuideImageMode::depth, GuideImageMode::canny,
                                           GuideImageMode::hed}));

    // A detector failure only leaves its modes out.
    detector->fails = true;
    // The call still returns. Depth is missing too: after a failed mask there is no fallback to
    // the grey picture, unlike in a run without a detector.
    EXPECT_EQ(modesOf(service.processAllModes(path)),
              (std::vector<GuideImageMode>{GuideImageMode::original, GuideImageMode::canny, GuideImageMode::hed}));
}

TEST(ImagePreprocessingServiceTest, SavesProcessedImagesAsPNG) {
    TempDir dir;
    const char* previous = std::getenv("TMPDIR");
    // The text is copied now because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer only tells whether the variable was set at all.
    const std::string previousValue = previous ? previous : "";
    ImagePreprocessingService service(kit::log::Logger(label), 2048);
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::green);

    ::setenv("TMPDIR", dir.path().c_str(), 1);
    kit::log::LogCapture capture;
    const auto url = service.saveProcessedImage(image, GuideImageMode::canny);
    EXPECT_EQ(url.parent_path(), dir.path());
    const std::string name = url.filename().string();
    EXPECT_EQ(name.rfind("guide_canny_", 0), 0u);
    // The prefix has 12 characters, the varying part 36 and ".png" 4, which makes 52.
    EXPECT_EQ(name.size(), std::string("guide_canny_").size() + 36 + 4);
    EXPECT_EQ(url.extension(), ".png");
    QImageReader reader(QString::fromStdString(url.string()));
    EXPECT_EQ(reader.format(), "png");
    EXPECT_EQ(reader.read().pixelColor(3, 3), QColor(Qt::green));
    EXPECT_EQ(capture.messages(label), std::vector<std::string>{"Saved processed image to " + name});

    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    try {
        service.saveProcessedImage(image, GuideImageMode::hed);
        ADD_FAILURE() << "no error";
    } catch (const PreprocessingError& error) {
        EXPECT_EQ(error.kind(), PreprocessingError::Kind::saveFailed);
        // The varying part of the name cannot be predicted, so only the beginning is compared.
        EXPECT_EQ(error.description().rfind("Failed to save image: guide_hed_", 0), 0u);
    }
    // The environment belongs to the whole process, so later tests would see the missing folder. A
    // variable that was not set is removed again, since an empty value is not the same as none.
    if (previous) {
        ::setenv("TMPDIR", previousValue.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}
