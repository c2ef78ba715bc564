// The inpainting section: the invitation until a set-up is handed over, the
// summary after it (tinted thumbnail, size, mode chip, Edit, Clear), on a store
// with the real reducer.

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

#include "app/ui/components/generation_view/inpainting_configured_summary.h"
#include "app/ui/components/generation_view/inpainting_section.h"
#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"
#include "tests/app/support/sample_picture.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Actions = std::vector<Action>;
using Recorded = test::RecordingStore<GenerationFeature>;
using Summary = InpaintingConfiguredSummary;

// Visibility is asked relative to the window, so the answer follows the hide and show calls inside
// the section and does not depend on the window being on screen. A null widget counts as not
// visible.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// The circle is placed by fractions of the size: for 1152 by 640 the centre is (806.4, 384) and
// the radius 160. SummaryShowsTheHandOver samples pixels by these numbers, so moving the circle
// means moving the samples.
QImage circleMask(QSize size) {
    QImage mask(size, QImage::Format_Grayscale8);
    // A new QImage holds uninitialised memory, so the part outside the circle is black only
    // because of this fill.
    mask.fill(0);
    QPainter painter(&mask);
    // The default pen would draw a black outline over the edge of the white circle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.6), size.height() * 0.25, size.height() * 0.25);
    return mask;
}

/// The state after the wizard's hand-over of a 1152 by 640 source.
State configured() {
    State state;
    const QImage source = test::landscape({1152, 640});
    const QImage mask = circleMask({1152, 640});
    state.isInpaintingEnabled = true;
    state.inpaintSourceImage = SendableNSImage(source);
    state.inpaintSourceImageCG = SendableCGImage(source);
    state.maskImage = SendableNSImage(mask);
    state.maskImageCG = SendableCGImage(mask);
    // This size is what the summary's text is checked against; it matches the pixels of the source
    // and the mask.
    state.inpaintSourceProcessedSize = QSizeF(1152, 640);
    return state;
}

TEST(InpaintingSectionTest, Texts) {
    EXPECT_EQ(Summary::sizeText(QSizeF(1024, 768)), "1024 x 768");
    // Fractions are cut off, not rounded: 1152.9 stays 1152.
    EXPECT_EQ(Summary::sizeText(QSizeF(1152.9, 640.5)), "1152 x 640");
    EXPECT_EQ(Summary::sizeText(QSizeF(12000, 640)), "12000 x 640");  // no grouping
    EXPECT_EQ(Summary::sizeText(std::nullopt), "");
    EXPECT_EQ(Summary::modeText(G::InpaintingMode::pureInpainting), "Fill Region");
    EXPECT_EQ(Summary::modeText(G::InpaintingMode::controlGuidedInpainting), "Guided Fill");
}

// Each case starts from the configured state and changes it before the section exists, so this
// covers how the section first appears and not how it follows a later change.
TEST(InpaintingSectionTest, InvitationUntilSourceAndMaskAreBothThere) {
    struct Case {
        const char* name;
        std::function<void(State&)> change;
        bool summary;
    };
    const std::vector<Case> cases = {
        {"nothing", [](State& s) { s = State{}; }, false},
        {"source without mask", [](State& s) { s.maskImageCG.reset(); }, false},
        {"inpainting off", [](State& s) { s.isInpaintingEnabled = false; }, false},
        {"configured", [](State&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state = configured();
        c.change(state);
        Recorded r(state);
        InpaintingSection section(r.view());
        section.resize(368, 300);
        section.show();
        // The two widgets exclude each other: one expected flag decides both checks.
        EXPECT_EQ(visible(section.summary()), c.summary);
        EXPECT_EQ(visible(section.invitation()), !c.summary);
        // Building and showing the section only reads the store; an action sent here would change
        // the state without a click.
        EXPECT_TRUE(r.sent.empty());
    }
}

TEST(InpaintingSectionTest, SummaryShowsTheHandOver) {
    Recorded r(configured());
    InpaintingSection section(r.view());
    section.resize(368, 300);
    section.show();
    Summary* summary = section.summary();
    EXPECT_EQ(summary->thumbnail()->height(), 80);
    EXPECT_TRUE(visible(summary->thumbnail()));
    // The mask is tinted red where it marks, black where it keeps.
    const QImage& tinted = summary->thumbnail()->tintedMask();
    // The coordinates are pixels of the full-size mask, not of the 80 pixel high thumbnail: 0.7 *
    // 1152 is 806 after the cut and 0.6 * 640 is 384, the middle of the circle.
    EXPECT_EQ(tinted.pixelColor(806, 384), QColor(Qt::red));
    // This corner lies far more than the radius of 160 away from the centre.
    EXPECT_EQ(tinted.pixelColor(10, 10), QColor(Qt::black));
    EXPECT_EQ(summary->sizeLabel()->text(), "1152 x 640");
    EXPECT_EQ(summary->modeChip()->text(), "Fill Region");
    test::saveScreenshot(section, QStringLiteral("generation_view3"), QStringLiteral("inpainting_summary"));

    // A guide image finishing while inpainting is on makes it guided.
    r.send(G::InpaintingModeSelected{G::InpaintingMode::controlGuidedInpainting});
    // The chip is read through the summary fetched before the send, so the section has to update
    // that widget in place and before the send returns.
    EXPECT_EQ(summary->modeChip()->text(), "Guided Fill");

    // No displayable source: no thumbnail, the rest stays.
    r.store.send(G::MaskUpdated{SendableCGImage(circleMask({1152, 640}))});
    EXPECT_TRUE(visible(summary));
}

// One store and one section go through Edit, Clear and "Edit an Image" in turn, so each part
// relies on the state the one before it left.
TEST(InpaintingSectionTest, EditAndClear) {
    Recorded r(configured());
    InpaintingSection section(r.view());
    section.resize(368, 300);
    section.show();
    QTest::mouseClick(section.summary()->editButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ShowInpaintingWizard{}}));
    ASSERT_TRUE(r.state().inpaintingWizard);
    // The source and the mask are already set, so the wizard opens on the mask step and not on the
    // first one.
    EXPECT_EQ(r.state().inpaintingWizard->currentStep, InpaintingWizardFeature::WizardStep::paintMask);
    EXPECT_TRUE(visible(section.summary()));  // unchanged until a new hand-over
    r.send(G::InpaintingWizard{kit::store::PresentationAction<InpaintingWizardFeature::Action>::dismiss()});

    // Without this the Edit click would still be in the record, and the indexes below would not
    // point at the actions of Clear.
    r.sent.clear();
    QTest::mouseClick(section.summary()->clearButton(), Qt::LeftButton);
    // Further actions may follow the first two, so only a lower bound holds; it also keeps the
    // indexing below in range.
    ASSERT_GE(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0], Action(G::ClearInpaintSource{}));
    EXPECT_EQ(r.sent[1], Action(G::ToggleInpainting{false}));
    // The open upper bound above would let a second toggle pass, so the toggles are counted
    // separately.
    EXPECT_EQ(count_if(r.sent.begin(), r.sent.end(),
                       [](const Action& a) { return std::holds_alternative<G::ToggleInpainting>(a); }),
              1);
    EXPECT_FALSE(r.state().isInpaintingEnabled);
    EXPECT_TRUE(visible(section.invitation()));

    // "Edit an Image" with nothing set up opens the wizard at its first step.
    r.sent.clear();
    QTest::mouseClick(section.editImageButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ShowInpaintingWizard{}}));
    // The click sends the same action as Edit did. The different step comes from the state, which
    // Clear has left without a source.
    EXPECT_EQ(r.state().inpaintingWizard->currentStep, InpaintingWizardFeature::WizardStep::sourceImage);
}

}  // namespace
}  // namespace quorvane
