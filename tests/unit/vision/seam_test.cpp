// Weld targets found in rendered frames against the scene's ground truth.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "support/scene_test_util.h"

using namespace vision_test;

namespace {

// Each entry names the joint for failure traces, gives the detector method that `setMethod`
// selects for it, and gives the JSON that becomes the scene document's "joint" member.
struct Joint {
    const char* name;
    const char* method;
    nlohmann::json joint;
};

// The four joints are paired one to one with detector methods, so every joint is only ever
// measured with its own method.
const Joint kJoints[] = {
    {"vgroove60", "VGroove", {{"type", "vgroove"}, {"angle", 60}, {"depth", 6}}},
    {"fillet90", "Fillet", {{"type", "fillet"}, {"angle", 90}}},
    {"lap3", "Lap", {{"type", "lap"}, {"thickness", 3}, {"pose", {0, 0, 150, 180, 20, 0}}}},
    {"butt1", "Butt", {{"type", "butt"}, {"gap", 1}}},
};

// Clean and Noise differ only in the scene's noise level. SpatterFiltered runs the spatter filter
// on the drawn frame before extraction. Smoothed smooths the extracted centres before they are
// projected onto the plane.
enum class Condition { Clean, Noise, SpatterFiltered, Smoothed };

struct Case {
    Condition condition;
    const char* name;
    nlohmann::json extra;
};

// Smoothed uses the same noise as Noise, so the two differ only in the smoothing step.
const Case kCases[] = {
    {Condition::Clean, "clean", {{"noise", 0.5}}},
    {Condition::Noise, "noise", {{"noise", 5.0}}},
    {Condition::SpatterFiltered, "spatter", {{"noise", 2.0}, {"spatter", 60}}},
    {Condition::Smoothed, "smoothed", {{"noise", 5.0}}},
};

}  // namespace

// It runs four joints by four conditions by every extractor method. For each, the detected root
// must lie within 0.1 of the ground truth on the plane and reproject within half a pixel of it.
TEST(SeamAccuracy, EveryJointConditionAndExtractorFindsTheRoot) {
    CenterExtractor extractor;
    Filter filter;
    WeldDetector detector;
    LineStructureCameraCalibrator calibrator;
    WeldDetectAttr defaults;  // the job defaults 1, 1, 1, 1, 5, 1, 1, 1, 1
    ASSERT_EQ(detector.setAttribute(defaults), lvOk);
    for (const auto& joint : kJoints) {
        for (const auto& c : kCases) {
            nlohmann::json doc = c.extra;
            doc["joint"] = joint.joint;
            // The scene document is the case's extra keys plus the joint, so each case's noise and
            // spatter settings reach the renderer unchanged.
            const auto s = scene(doc);
            const auto truth = sim::render::groundTruth(s);
            ASSERT_TRUE(truth.has_target);
            // The calibrator is initialised again from each scene's own intrinsics, distortion and
            // plane, so the projected points share the frame in which the truth target is given.
            ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
            tamo_vision::Bitmap frame = draw(s, true, 7);
            // The frame is filtered once, in place, before the extractor loop, so every extractor
            // method sees the same cleaned frame.
            if (c.condition == Condition::SpatterFiltered) {
                ASSERT_EQ(filter.spatter(frame), lvOk);
            }
            ASSERT_EQ(detector.setMethod(joint.method), lvOk);
            for (const auto& method : extractor.getSupportNames()) {
                SCOPED_TRACE(std::string(joint.name) + " " + c.name + " " + method);
                ASSERT_EQ(extractor.setMethod(method), lvOk);
                std::vector<Point2d> pixels;
                ASSERT_EQ(extractor.extract(frame, pixels), lvOk);
                // More than 300 centres are required, so an extraction that caught almost no
                // stripe fails here instead of yielding a misleading target.
                ASSERT_GT(pixels.size(), 300U);
                if (c.condition == Condition::Smoothed) {
                    std::vector<Point2d> smooth;
                    ASSERT_EQ(filter.smootherWhittaker(pixels, smooth, 2000.0, 4), lvOk);
                    // The smoothed centres replace the extracted ones, so the plane projection
                    // below works on the smoothed stripe.
                    pixels = smooth;
                }
                std::vector<tamo_vision::Point3d> points;
                ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
                WeldPointInfo info;
                ASSERT_EQ(detector.detect(points, info), lvOk);
                ASSERT_EQ(info.target_point.size(), 1U);
                const auto& t = info.target_point[0];
                // The three-argument `std::hypot` gives the Euclidean distance in three dimensions
                // between the target and the truth.
                const double err = std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]);
                EXPECT_LT(err, 0.1) << "target " << t.x << " " << t.y << " " << t.z;
                Point2d px{0, 0};
                // The target is mapped back to pixels and compared with the truth's pixel
                // coordinates, which checks both directions of the calibrator.
                ASSERT_EQ(calibrator.toPixelCoordinateSystem(t.x, t.y, t.z, px), lvOk);
                EXPECT_LT(std::hypot(px.x - truth.target_u, px.y - truth.target_v), 0.5);
            }
        }
    }
}

TEST(SeamAccuracy, NoJointGivesNoneDetectedAndNoStaleTarget) {
    const auto s = scene({{"joint", {{"type", "none"}}}});
    const auto truth = sim::render::groundTruth(s);
    LineStructureCameraCalibrator calibrator;
    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
    CenterExtractor extractor;
    std::vector<Point2d> pixels;
    ASSERT_EQ(extractor.extract(draw(s, true), pixels), lvOk);
    std::vector<tamo_vision::Point3d> points;
    ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
    WeldDetector detector;
    for (const auto& method : detector.getSupportNames()) {
        ASSERT_EQ(detector.setMethod(method), lvOk);
        WeldPointInfo info;
        // The result lists are pre-filled so the test can see that `detect` clears earlier results
        // even when it finds nothing.
        info.target_point.resize(1);  // a result from an earlier frame
        info.feature_point.resize(3);
        EXPECT_EQ(detector.detect(points, info), lvNoneDetected) << method;
        EXPECT_TRUE(info.target_point.empty()) << method;
        EXPECT_TRUE(info.feature_point.empty()) << method;
    }
    // Laser off: no stripe, no points, a bad-argument code and empty lists.
    ASSERT_EQ(extractor.extract(draw(s, false), pixels), lvOk);
    EXPECT_TRUE(pixels.empty());
    WeldPointInfo info;
    info.target_point.resize(1);
    // An empty point list must give `lvBadArg` and still clear a stale target.
    EXPECT_EQ(detector.detect({}, info), lvBadArg);
    EXPECT_TRUE(info.target_point.empty());
}

TEST(Segmentation, TracksTheTrueStripePastAReflectionAndReportsTheMissingModel) {
    std::vector<std::pair<int, std::string>> messages;
    // The handler records each message's level and the file name joined to the text. It is removed
    // straight after construction, so only the constructor's messages are counted.
    tamo_vision::logging::setLogHandler([&](const int& level, const char* file, const int&, const std::string& text) {
        messages.emplace_back(level, std::string(file) + " " + text);
    });
    MLLaserSegmentation segmentation("/nonexistent/build/dir/model.rknn");
    tamo_vision::logging::setLogHandler(nullptr);
    // One Info line at every start: which model is missing and what is used
    // instead, without the directory the daemon was built in.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, tamo_vision::logging::LOG_LEVEL_INFO);
    EXPECT_NE(messages[0].second.find("model.rknn"), std::string::npos) << messages[0].second;
    EXPECT_NE(messages[0].second.find("classical segmentation"), std::string::npos) << messages[0].second;
    // The file name is joined into the recorded string, so the check for no '/' covers the logged
    // file name as well as the text.
    EXPECT_EQ(messages[0].second.find('/'), std::string::npos) << messages[0].second;

    const auto clean = scene({{"joint", {{"type", "fillet"}}}, {"noise", 1.0}});
    // This frame adds a reflection and spatter to the clean scene, giving a second bright trace
    // that segmentation must reject.
    const auto doubled = scene({{"joint", {{"type", "fillet"}}}, {"noise", 1.0}, {"reflection", 0.6}, {"spatter", 40}});
    CenterExtractor extractor;
    std::vector<Point2d> reference;
    // The reference centres come from the clean frame without segmentation, and they define where
    // the true stripe is.
    ASSERT_EQ(extractor.extract(draw(clean, true), reference), lvOk);
    tamo_vision::Bitmap segmented;
    for (uint64_t frame : {1U, 2U, 3U}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(segmentation.segment(draw(doubled, true, frame), segmented), lvOk);
        std::vector<Point2d> tracked;
        ASSERT_EQ(extractor.extract(segmented, tracked), lvOk);
        // Every tracked centre lies on the true stripe.
        size_t j = 0;
        size_t matched = 0;
        for (const auto& p : tracked) {
            while (j < reference.size() && reference[j].x < p.x) {
                ++j;
            }
            ASSERT_TRUE(j < reference.size() && reference[j].x == p.x) << "column " << p.x << " is no stripe";
            EXPECT_LT(std::abs(reference[j].y - p.y), 0.5) << "column " << p.x;
            ++matched;
        }
        // More than nine tenths of the reference columns must be matched. In integer arithmetic,
        // 1000 reference centres give 900, so at least 901 must be matched.
        EXPECT_GT(matched, reference.size() * 9 / 10);
    }
    tamo_vision::Bitmap empty;
    EXPECT_EQ(segmentation.segment(empty, segmented), lvInvalidImage);
}

TEST(SpatterFilter, ClearsDropletsAndKeepsTheStripeInGreyAndColour) {
    const auto clean = scene({{"joint", {{"type", "vgroove"}}}, {"noise", 1.0}});
    const auto dirty = scene({{"joint", {{"type", "vgroove"}}}, {"noise", 1.0}, {"spatter", 80}});
    const tamo_vision::Bitmap reference = draw(clean, true, 5);
    const tamo_vision::Bitmap grey = draw(dirty, true, 5);
    // The colour frame repeats each grey byte in all three channels. For a grey bitmap `byteSize`
    // equals the pixel count, so the loop visits every pixel once.
    tamo_vision::Bitmap colour(grey.rows(), grey.cols(), tamo_vision::BGR);
    for (size_t i = 0; i < grey.byteSize(); ++i) {
        std::fill(colour.data() + i * 3, colour.data() + i * 3 + 3, grey.data()[i]);
    }
    Filter filter;
    for (tamo_vision::Bitmap image : {grey.clone(), colour}) {
        SCOPED_TRACE(image.channels());
        const int ch = image.channels();
        size_t bright_before = 0;
        for (size_t i = 0; i < reference.byteSize(); ++i) {
            // Byte `i * ch` is the first channel of pixel `i`. A droplet pixel is one that is
            // bright (at least 100) in the dirty frame where the clean reference is dark (below
            // 40).
            bright_before += (image.data()[i * ch] >= 100 && reference.data()[i] < 40) ? 1 : 0;
        }
        ASSERT_GT(bright_before, 50U) << "the frame has droplets";
        ASSERT_EQ(filter.spatter(image), lvOk);
        size_t droplets = 0;
        size_t stripe_kept = 0;
        size_t stripe = 0;
        for (size_t i = 0; i < reference.byteSize(); ++i) {
            // After filtering, the droplet count reads the last channel while the stripe count
            // reads the first. In colour, both ends of each pixel are therefore checked; in grey,
            // both read the same byte.
            droplets += (image.data()[i * ch + ch - 1] >= 100 && reference.data()[i] < 40) ? 1 : 0;
            stripe += reference.data()[i] >= 100 ? 1 : 0;
            stripe_kept += (reference.data()[i] >= 100 && image.data()[i * ch] >= 100) ? 1 : 0;
        }
        EXPECT_EQ(droplets, 0U);
        // Every reference stripe pixel (at least 100) must still be at least 100 after filtering.
        EXPECT_EQ(stripe_kept, stripe);
    }
    tamo_vision::Bitmap empty;
    EXPECT_EQ(filter.spatter(empty), lvInvalidImage);
}

TEST(Stages, MethodSwitchesFromAnotherThreadNeverTearAFrame) {
    const auto s = scene({{"joint", {{"type", "fillet"}}}});
    const auto truth = sim::render::groundTruth(s);
    const tamo_vision::Bitmap frame = draw(s, true);
    CenterExtractor extractor;
    WeldDetector detector;
    LineStructureCameraCalibrator calibrator;
    ASSERT_EQ(calibrator.initialize(truth.intrinsics, truth.distortion, truth.plane), lvOk);
    std::atomic<bool> stop{false};
    // The switcher thread cycles the extractor and detector methods and resets the attributes
    // until `stop` is set. The main thread extracts and detects concurrently with it.
    std::thread switcher([&] {
        const std::vector<std::string> methods{"ContourCenter", "GrayCentroid", "Steger"};
        for (size_t i = 0; !stop; ++i) {
            // Return codes are ignored here, since only the frames processed on the main thread
            // are checked.
            extractor.setMethod(methods[i % methods.size()]);
            detector.setMethod(i % 2 == 0 ? "Fillet" : "VGroove");
            detector.setAttribute(WeldDetectAttr());
        }
    });
    int found = 0;
    // At least 20 frames, and on until one meets the fillet method: on a
    // loaded machine the switcher can sit preempted on the other method
    // for many frames.
    for (int i = 0; i < 20 || (found == 0 && i < 2000); ++i) {
        std::vector<Point2d> pixels;
        ASSERT_EQ(extractor.extract(frame, pixels), lvOk);
        ASSERT_GT(pixels.size(), 300U);
        std::vector<tamo_vision::Point3d> points;
        ASSERT_EQ(calibrator.toPlaneCoordinateSystem(pixels, points), lvOk);
        WeldPointInfo info;
        const int code = detector.detect(points, info);
        // Either code is accepted because the method in force changes from frame to frame. A torn
        // state would show as another code or as a mismatch in the next check.
        EXPECT_TRUE(code == lvOk || code == lvNoneDetected);
        // A target must be present exactly when the code is `lvOk`, so there is neither a target
        // with a failure code nor success without a target.
        EXPECT_EQ(info.target_point.empty(), code != lvOk);
        // Whichever method the frame met, a target is the scene's root.
        if (code == lvOk) {
            ++found;
            const auto& t = info.target_point.at(0);
            EXPECT_LT(std::hypot(t.x - truth.target[0], t.y - truth.target[1], t.z - truth.target[2]), 0.1)
                << "target " << t.x << " " << t.y << " " << t.z;
        }
    }
    EXPECT_GT(found, 0) << "no frame met the fillet method";
    // The switcher is stopped and joined only after the loop, so switching goes on for the whole
    // measured run.
    stop = true;
    switcher.join();
}
