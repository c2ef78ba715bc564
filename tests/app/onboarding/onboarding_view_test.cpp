#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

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

constexpr std::uint64_t sixteenGiB = 17179869184ull;

/// An onboarding view (on a 16 GiB machine unless told otherwise) that records what it reports.
struct Onboarding {
    std::uint64_t memory;
    std::vector<ModelVariant> reported;
    OnboardingView view{[this](ModelVariant model) { reported.push_back(model); }, [this] { return memory; }};

    explicit Onboarding(std::uint64_t physicalMemory = sixteenGiB) : memory(physicalMemory) {
        view.resize(view.sizeHint());
        view.show();
    }

    QPushButton* button(const QString& text) const {
        for (auto* b : view.findChildren<QPushButton*>())
            if (b->text() == text && !b->isHidden() && b->isVisibleTo(&view)) return b;
        return nullptr;
    }
    void click(const QString& text) const {
        QPushButton* b = button(text);
        ASSERT_NE(b, nullptr) << "no visible button " << text.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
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
    QString labelText(const char* objectName) const {
        auto* label = view.findChild<QLabel*>(QString::fromLatin1(objectName));
        return label ? label->text() : QString();
    }
};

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

TEST(OnboardingViewTest, ScreenshotsOfEachPageWithEachModel) {
    struct Choice {
        const char* card;
        const char* name;
    };
    for (const Choice& choice : {Choice{"8-bit Model", "8bit"}, Choice{"Full Model", "full"}}) {
        Onboarding o;
        o.click("Next");
        o.chooseCard(QString::fromLatin1(choice.card));
        o.click("Back");
        for (int page = 0; page < 3; ++page) {
            if (page > 0) o.click("Next");
            const QString path = test::saveScreenshot(
                o.view, "onboarding", QStringLiteral("page%1_%2").arg(page).arg(QString::fromLatin1(choice.name)));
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
        EXPECT_LT(image.pixelColor(5, 5).lightness(), 64);
    }
    EXPECT_FALSE(look::isDark(QApplication::palette()));
}

}  // namespace
}  // namespace quorvane
