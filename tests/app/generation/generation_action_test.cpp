// The generation actions: their order and how two of them compare.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/features/generation/generation_feature.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using Action = G::Action;
using Wizard = InpaintingWizardFeature;

// Pins down two properties of the generation actions: the position of selected cases in the Action
// variant, and which parts of a payload count when two actions are compared. The first test wraps
// default-built cases in the variant through indexOf and reads back their index. The second walks
// a table of action pairs, each with the equality expected of it. Adding or removing a case shifts
// the index of those declared after it, so the numbers here have to move with the declaration.
template <class Case>
constexpr std::size_t indexOf() {
    // Case{} has to compile without arguments; the binding at index 0 is built by hand instead,
    // since it is given a field and a value.
    return Action(Case{}).index();
}

TEST(GenerationActionTest, CasesAreInDeclarationOrder) {
    // With 67 alternatives the indices run from 0 to 66, which makes DismissError the last case.
    // The checks between are samples: a case inserted just before ManageStylesTapped would turn
    // its 34 into 35 and push the later samples up by one too.
    static_assert(std::variant_size_v<Action> == 67);
    EXPECT_EQ(Action(kit::store::BindingAction<G::State>(&G::State::prompt, "")).index(), 0u);
    EXPECT_EQ(indexOf<G::PromptChanged>(), 1u);
    EXPECT_EQ(indexOf<G::SetControlNetSettings>(), 19u);
    EXPECT_EQ(indexOf<G::ManageStylesTapped>(), 34u);
    EXPECT_EQ(indexOf<G::InpaintingWizard>(), 55u);
    EXPECT_EQ(indexOf<G::GenerationProgressUpdated>(), 60u);
    EXPECT_EQ(indexOf<G::DismissError>(), 66u);
    // Both cases carry the number 512, but get_if goes by the alternative held and not by the
    // payload, so asking a height for a width gives a null pointer.
    const Action height = G::HeightChanged{512};
    EXPECT_EQ(std::get_if<G::WidthChanged>(&height), nullptr);
    const Action width = G::WidthChanged{512};
    // Stops the test on a wrong alternative, before std::get would throw on it.
    ASSERT_NE(std::get_if<G::WidthChanged>(&width), nullptr);
    EXPECT_EQ(std::get<G::WidthChanged>(width).width, 512);
}

kit::Failure failure(const std::string& text) { return kit::Failure::of(std::runtime_error(text)); }

TEST(GenerationActionTest, Equality) {
    GeneratedImage image;
    image.id = "A";
    GeneratedImage other = image;
    other.id = "B";
    const QImage pixels(4, 4, QImage::Format_Grayscale8);
    const SendableCGImage first(pixels);
    // copy() gives the second image its own pixel buffer, so rows that expect first and second to
    // be equal can't pass merely because both share one buffer.
    const SendableCGImage second(pixels.copy());
    LoRAEntry entry;
    entry.id = "style";
    const ImagePreprocessingService::PreprocessingResult processed{};
    // Wraps a wizard action as the parent receives it. The rows using it expect equality whatever
    // the wizard action is, even against a dismissal, so a test can't tell wizard actions apart by
    // comparing the wrapped form.
    const auto wizardAction = [](Wizard::Action action) {
        return G::InpaintingWizard{kit::store::PresentationAction<Wizard::Action>::presented(std::move(action))};
    };

    struct Case {
        const char* name;
        Action a;
        Action b;
        bool equal;
    };
    // Failures of one case are equal whatever their text, while a success never equals a failure.
    // Images given with a URL are compared by that URL alone: "/a.png" with two images is equal,
    // one image with "/a.png" and "/b.png" is not. Progress reports differ as soon as the preview
    // or the trailing run number does.
    const std::vector<Case> cases = {
        {"two generation failures", G::GenerationCompleted{failure("out of memory")},
         G::GenerationCompleted{failure("cancelled")}, true},
        {"generation success and failure", G::GenerationCompleted{image}, G::GenerationCompleted{failure("x")}, false},
        {"two generation successes", G::GenerationCompleted{image}, G::GenerationCompleted{image}, true},
        {"different generated images", G::GenerationCompleted{image}, G::GenerationCompleted{other}, false},
        {"two catalogue failures", G::LoraCatalogLoaded{failure("a")}, G::LoraCatalogLoaded{failure("b")}, true},
        {"two import failures", G::StyleImportCompleted{failure("a")}, G::StyleImportCompleted{failure("b")}, true},
        {"import success and failure", G::StyleImportCompleted{entry}, G::StyleImportCompleted{failure("b")}, false},
        {"two processing results", G::GuideImageProcessingCompleted{processed},
         G::GuideImageProcessingCompleted{processed}, true},
        {"processing result and failure", G::GuideImageProcessingCompleted{processed},
         G::GuideImageProcessingCompleted{failure("x")}, false},
        {"two save failures", G::SaveToGalleryCompleted{failure("a")}, G::SaveToGalleryCompleted{failure("b")}, true},
        {"save success and failure", G::SaveToGalleryCompleted{kit::Unit{}}, G::SaveToGalleryCompleted{failure("b")},
         false},
        {"guide images, one URL", G::GuideImageSet{first, "/a.png"}, G::GuideImageSet{second, "/a.png"}, true},
        {"one guide image, two URLs", G::GuideImageSet{first, "/a.png"}, G::GuideImageSet{first, "/b.png"}, false},
        {"sources, one URL", G::InpaintSourceSet{first, "/a.png"}, G::InpaintSourceSet{second, "/a.png"}, true},
        {"different masks", G::MaskUpdated{first}, G::MaskUpdated{second}, true},
        {"different processed sources", G::InpaintSourceProcessingCompleted{first, QSizeF(4, 4), QSizeF(4, 4), true},
         G::InpaintSourceProcessingCompleted{}, true},
        {"different wizard actions", wizardAction(Wizard::Dismiss{}),
         wizardAction(Wizard::TransferToGeneration{first, second, "x"}), true},
        {"wizard action and dismissal", wizardAction(Wizard::Dismiss{}),
         G::InpaintingWizard{kit::store::PresentationAction<Wizard::Action>::dismiss()}, true},
        {"different hand-overs", G::InpaintingWizardCompleted{first, first, "a"},
         G::InpaintingWizardCompleted{second, second, "b"}, true},
        {"a case without payload", G::AddStyleFromFileTapped{}, G::AddStyleFromFileTapped{}, true},
        {"two cases without payload", G::ClearMask{}, G::InvertMask{}, false},
        {"same payload, two cases", G::WidthChanged{512}, G::HeightChanged{512}, false},
        {"different widths", G::WidthChanged{512}, G::WidthChanged{513}, false},
        {"one style and none", G::LoraSelected{entry}, G::LoraSelected{std::nullopt}, false},
        {"no style twice", G::LoraSelected{std::nullopt}, G::LoraSelected{std::nullopt}, true},
        {"bindings of two fields", kit::store::BindingAction<G::State>(&G::State::pendingStyleImportName, "a"),
         kit::store::BindingAction<G::State>(&G::State::pendingStyleImportCategory, "a"), false},
        {"progress reports", G::GenerationProgressUpdated{"Denoising", 1, 9, 0.1, 0, 0, "p"},
         G::GenerationProgressUpdated{"Denoising", 1, 9, 0.1, 0, 0, std::nullopt}, false},
        {"progress reports of two runs", G::GenerationProgressUpdated{"Denoising", 1, 9, 0.1, 0, 0, "p", 1},
         G::GenerationProgressUpdated{"Denoising", 1, 9, 0.1, 0, 0, "p", 2}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Comparing in both orders catches an equality that treats its left and right side
        // differently.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
    }
}

}  // namespace
}  // namespace quorvane
