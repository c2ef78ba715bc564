/*
 * Drives the three onboarding pages with synthetic clicks and keys and checks what the user sees
 * and which model is reported. Each test builds an Onboarding, which feeds the view a chosen
 * memory size and records each model the view passes back. Pages are reached through the visible
 * buttons, so a test must click its way to the model cards or to the last page before using them.
 * The chosen model lives in the view and is reported only on "Get Started". Two tests change state
 * of the whole process, the environment and the palette, and put it back before they end.
 */
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/components/onboarding_view/model_option_card.h"
#include "app/ui/components/onboarding_view/onboarding_view.h"
#include "app/ui/components/onboarding_view/page_indicator.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/theme.h"
#include "tests/app/support/dark_look.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

// 16 * 1024^3 bytes, the exact point where the note turns from 15 to 16 GB.
constexpr std::uint64_t sixteenGiB = 17179869184ull;

/// An onboarding view (on a 16 GiB machine unless told otherwise) that records what it reports.
struct Onboarding {
    std::uint64_t memory;
    std::vector<ModelVariant> reported;
    // Declared last, so memory and reported are ready before the view is built and may call either
    // function.
    OnboardingView view{[this](ModelVariant model) { reported.push_back(model); }, [this] { return memory; }};

    explicit Onboarding(std::uint64_t physicalMemory = sixteenGiB) : memory(physicalMemory) {
        view.resize(view.sizeHint());
        view.show();
    }

    // Hidden pages keep their buttons, and a text such as "Next" may occur on more than one.
    // isVisibleTo() passes over those whose page is hidden, so a null result means the current
    // page does not offer the button.
    QPushButton* button(const QString& text) const {
        for (auto* b : view.findChildren<QPushButton*>())
            if (b->text() == text && !b->isHidden() && b->isVisibleTo(&view)) return b;
        return nullptr;
    }
    void click(const QString& text) const {
        QPushButton* b = button(text);
        // A missing button is reported by its text, and no null pointer is passed on to the click.
        // Only this helper returns; the test goes on.
        ASSERT_NE(b, nullptr) << "no visible button " << text.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Unlike button(), this also finds cards on hidden pages. Go to the model page before clicking
    // one.
    ModelOptionCard* card(const QString& title) const {
        for (auto* c : view.findChildren<ModelOptionCard*>())
            if (c->title() == title) return c;
        return nullptr;
    }
    void chooseCard(const QString& title) const {
        ModelOptionCard* c = card(title);
        ASSERT_NE(c, nullptr);
        QTest::mouseClick(c, Qt::LeftButton);
    }
    // A missing label gives an empty string, so comparing with the expected text fails without a
    // crash.
    QString labelText(const char* objectName) const {
        auto* label = view.findChild<QLabel*>(QString::fromLatin1(objectName));
        return label ? label->text() : QString();
    }
};

// No card is touched, so the reported 8-bit model is the view's default.
TEST(OnboardingViewTest, NextNextGetStartedReportsThe8bitModel) {
    Onboarding o;
    EXPECT_EQ(o.view.currentStep(), 0);
    EXPECT_EQ(o.button("Back"), nullptr);
    EXPECT_EQ(o.view.findChild<PageIndicator*>()->currentPage(), 0);
    o.click("Next");
    o.click("Next");
    EXPECT_EQ(o.view.currentStep(), 2);
    EXPECT_EQ(o.button("Next"), nullptr);  // "Get Started" is the only way on
    EXPECT_NE(o.button("Back"), nullptr);
    EXPECT_TRUE(o.reported.empty());
    o.click("Get Started");
    EXPECT_EQ(o.reported, std::vector<ModelVariant>{ModelVariant::quantized8bit});
    EXPECT_EQ(o.labelText("modelSummary"), QStringLiteral("Using: 8-bit Model"));
}

TEST(OnboardingViewTest, FullModelChoiceSurvivesPageChangesAndIsReported) {
    Onboarding o;
    o.click("Next");
    o.chooseCard("Full Model");
    EXPECT_TRUE(o.card("Full Model")->isSelected());
    EXPECT_FALSE(o.card("8-bit Model")->isSelected());
    o.click("Back");
    EXPECT_EQ(o.view.currentStep(), 0);
    o.click("Next");
    EXPECT_TRUE(o.card("Full Model")->isSelected());
    o.click("Next");
    EXPECT_EQ(o.labelText("modelSummary"), QStringLiteral("Using: Full Model"));
    // The last page also marks the full model with a symbol. The symbol's name is kept as a
    // property on the label, and the label must be on the page in view, not merely exist.
    const auto symbols = o.view.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](QLabel* l) {
        return l->property(look::symbolNameProperty).toString() == QStringLiteral("sparkles") &&
               l->isVisibleTo(l->window());
    }));
    o.click("Get Started");
    o.click("Get Started");  // each click reports, with the same model
    EXPECT_EQ(o.reported, (std::vector<ModelVariant>{ModelVariant::full, ModelVariant::full}));
    EXPECT_EQ(o.view.currentStep(), 2);  // reporting leaves the view as it is
}

TEST(OnboardingViewTest, ClickingTheChosenCardChangesNothing) {
    Onboarding o;
    o.click("Next");
    // This card is chosen from the start; clicking it again must neither clear the choice nor
    // report anything.
    o.chooseCard("8-bit Model");
    EXPECT_TRUE(o.card("8-bit Model")->isSelected());
    EXPECT_FALSE(o.card("Full Model")->isSelected());
    EXPECT_EQ(o.view.selectedModel(), ModelVariant::quantized8bit);
    EXPECT_TRUE(o.reported.empty());
}

TEST(OnboardingViewTest, MemoryNoteShowsWholeGibibytesAndChangesNoCard) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Bytes are divided by 1024^3 and cut down: 17179869183 is one byte short of 16 GiB and reads
    // as 15. The selection stays on the 8-bit card both at 15 GB and at 64 GB, so the note only
    // informs.
    for (const Case& c :
         {Case{17179869184ull, "Your computer has 16 GB RAM"}, Case{25769803776ull, "Your computer has 24 GB RAM"},
          Case{17179869183ull, "Your computer has 15 GB RAM"}, Case{68719476736ull, "Your computer has 64 GB RAM"}}) {
        SCOPED_TRACE(c.text);
        Onboarding o(c.bytes);
        o.click("Next");
        EXPECT_EQ(o.labelText("memoryNote").toStdString(), c.text);
        EXPECT_TRUE(o.card("8-bit Model")->isSelected());
        EXPECT_FALSE(o.card("Full Model")->isSelected());
    }
}

TEST(OnboardingViewTest, StorageNoteNamesTheHubCacheInUse) {
    struct Variable {
        const char* name;
        // Empty when the variable was unset, which differs from being set to an empty string and
        // decides how it is restored.
        std::optional<std::string> saved;
    };
    std::vector<Variable> variables{{"HF_HUB_CACHE", {}}, {"HF_HOME", {}}};
    for (Variable& v : variables)
        if (const char* value = std::getenv(v.name)) v.saved = value;

    const std::string home = QDir::homePath().toStdString();
    struct Case {
        const char* name;
        std::optional<std::string> hubCache, hfHome;
        const char* shown;
    };
    // The first case sets both variables to show that HF_HUB_CACHE wins and is used as it stands.
    // HF_HOME gets "/hub" added, and a path under the home directory is shortened to "~", so home
    // + "/hf" is shown as ~/hf/hub.
    const Case cases[] = {
        {"HF_HUB_CACHE", "/srv/models/hub", home + "/hf", "Models are stored in /srv/models/hub"},
        {"HF_HOME", std::nullopt, home + "/hf", "Models are stored in ~/hf/hub"},
        {"neither", std::nullopt, std::nullopt, "Models are stored in ~/.cache/huggingface/hub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [name, value] : {std::pair{"HF_HUB_CACHE", c.hubCache}, std::pair{"HF_HOME", c.hfHome}}) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        // Built after the variables are set, and anew for each case, so no view carries over a
        // path from the case before.
        Onboarding o;
        o.click("Next");
        EXPECT_EQ(o.labelText("storageNote").toStdString(), c.shown);
    }
    // The environment belongs to the whole process, so later tests would see these values. The
    // checks above do not leave the test when they fail, so this is still reached.
    for (const Variable& v : variables) {
        if (v.saved) ::setenv(v.name, v.saved->c_str(), 1);
        else ::unsetenv(v.name);
    }
}

TEST(OnboardingViewTest, TheTipsPromiseNoSavingThatIsOffByDefault) {
    Onboarding o;
    o.click("Next");
    o.click("Next");
    QStringList tips;
    for (auto* label : o.view.findChildren<QLabel*>())
        if (label->isVisibleTo(&o.view) && !label->text().isEmpty() && label->parentWidget()->inherits("quorvane::TipRow"))
            tips << label->text();
    // Must hold before tips[2] is read.
    ASSERT_EQ(tips.size(), 3) << tips.join(" | ").toStdString();
    EXPECT_EQ(tips[2], QStringLiteral("Click Save to Gallery to keep an image, or turn on automatic saving in Settings"));
    for (const QString& tip : tips) EXPECT_FALSE(tip.contains(QStringLiteral("saved to the Gallery automatically")));
}

TEST(OnboardingViewTest, TabShowsARingOnEachCardAndSpaceChoosesIt) {
    Onboarding o;
    // Widgets take keyboard focus only in the active window.
    QApplication::setActiveWindow(&o.view);
    o.click("Next");
    ModelOptionCard* quantized = o.card("8-bit Model");
    ModelOptionCard* full = o.card("Full Model");
    // A screen reader reads each card by its title (a card has no text of its own).
    EXPECT_EQ(quantized->accessibleName(), QStringLiteral("8-bit Model"));
    EXPECT_EQ(full->accessibleName(), QStringLiteral("Full Model"));
    EXPECT_FALSE(full->accessibleDescription().isEmpty());
    // The edge of a card, outside its face: the ring's place.
    const auto edge = [](ModelOptionCard* card) { return card->grab().toImage().pixelColor(1, card->height() / 2); };
    // The colour with no ring, taken before any card has been clicked; the later samples are
    // compared with it.
    const QColor bare = edge(full);

    QTest::mouseClick(quantized, Qt::LeftButton);  // a click focuses it, with no ring
    ASSERT_TRUE(quantized->hasFocus());
    EXPECT_EQ(edge(quantized), bare);
    QTest::keyClick(quantized, Qt::Key_Tab);
    ASSERT_TRUE(full->hasFocus());
    const QColor ring = edge(full);
    EXPECT_NE(ring, bare);
    EXPECT_GT(ring.blue(), ring.red()) << "the ring is drawn in the accent colour";
    test::saveScreenshot(o.view, "onboarding", "page1_full_card_focused");
    QTest::keyClick(full, Qt::Key_Space);
    EXPECT_EQ(o.view.selectedModel(), ModelVariant::full);
    EXPECT_TRUE(full->isSelected());
    // Going back must move the ring: it appears on the first card and leaves no trace on the
    // second.
    QTest::keyClick(full, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(quantized->hasFocus());
    EXPECT_NE(edge(quantized), bare);
    EXPECT_EQ(edge(full), bare);

    // The page's Tab stops are the two cards and the two buttons, nothing unseen.
    std::vector<QWidget*> stops;
    // Four steps from the 8-bit card must lead back to it. A further stop, such as a control on a
    // hidden page, would take one of the four places and break the comparison.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(stops, (std::vector<QWidget*>{full, o.button("Back"), o.button("Next"), quantized}));
}

TEST(OnboardingViewTest, ScreenshotsOfEachPageWithEachModel) {
    struct Choice {
        const char* card;
        const char* name;
    };
    for (const Choice& choice : {Choice{"8-bit Model", "8bit"}, Choice{"Full Model", "full"}}) {
        Onboarding o;
        o.click("Next");
        o.chooseCard(QString::fromLatin1(choice.card));
        // Back to the first page so that the loop saves all three pages with the choice already
        // made, as page0_8bit to page2_full.
        o.click("Back");
        for (int page = 0; page < 3; ++page) {
            if (page > 0) o.click("Next");
            const QString path = test::saveScreenshot(
                o.view, "onboarding", QStringLiteral("page%1_%2").arg(page).arg(QString::fromLatin1(choice.name)));
            // Reading the file back shows that a whole image was written, not just that a path was
            // returned.
            const QImage image(path);
            EXPECT_FALSE(image.isNull()) << path.toStdString();
            EXPECT_EQ(image.size(), o.view.size());
        }
    }
}

TEST(OnboardingViewTest, DarkDesktopGetsTheDarkLook) {
    {
        test::DarkLook dark;
        EXPECT_TRUE(look::isDark(QApplication::palette()));
        Onboarding o;
        o.click("Next");
        const QImage image(test::saveScreenshot(o.view, "onboarding", "page1_8bit_dark"));
        // A point near the corner shows the page background; lightness runs from 0 to 255, so this
        // asks for the darkest quarter.
        EXPECT_LT(image.pixelColor(5, 5).lightness(), 64);
    }
    EXPECT_FALSE(look::isDark(QApplication::palette()));
}

}  // namespace
}  // namespace quorvane
