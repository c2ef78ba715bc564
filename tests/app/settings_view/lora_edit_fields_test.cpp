// The style editor's rules without its window: the repository id and file name
// checks, their messages, and the entry a save builds.

#include <gtest/gtest.h>

#include "app/ui/components/settings_view/lora_edit_sheet.h"

namespace quorvane {
namespace {

using Fields = LoRAEditSheet::Fields;

// Checks the rules behind the style editor by filling a `Fields` value and asking it for validity,
// messages and the entry to save. The table and blank-field tests start from this valid set and
// spoil one field at a time, so a change in `isValid()` can be traced to that field. Text is
// trimmed before it is judged or saved. `entry` takes the style being edited: with none it derives
// a new id from the repository, and with one it keeps that style's id and the data the form does
// not show.
Fields valid() { return {.name = "Watercolor", .huggingFaceId = "user/repo", .filename = "model.safetensors"}; }

TEST(LoRAEditFields, RepositoryIdChecks) {
    // An id is valid when exactly two non-empty parts remain after splitting at the slashes.
    // "/user/repo" and "user//repo" pass because empty parts do not count, while "user/" has one
    // part and "a/b/c" has three. The new id is the trimmed text in lower case with each slash
    // turned into a hyphen, so extra slashes leave extra hyphens and inner spaces stay.
    const struct {
        const char* id;
        bool valid;
        const char* newId;  // the id of a new style from it, when valid
    } cases[] = {
        {"user", false, ""},
        {"user/repo", true, "user-repo"},
        {"  user/repo\t", true, "user-repo"},
        {"user//repo", true, "user--repo"},
        {"/user/repo", true, "-user-repo"},
        {"user/repo/", true, "user-repo-"},
        {"a/b/c", false, ""},
        {"user/", false, ""},
        {"/repo", false, ""},
        {"Some-User/Watercolor-Style", true, "some-user-watercolor-style"},
        {"us er/re po", true, "us er-re po"},
    };
    for (const auto& c : cases) {
        Fields f = valid();
        f.huggingFaceId = QString::fromUtf8(c.id);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(f.isValidHuggingFaceId(), c.valid);
        EXPECT_EQ(f.isValid(), c.valid);
        EXPECT_EQ(f.huggingFaceIdValidationMessage(),
                  c.valid ? std::nullopt : std::optional(QStringLiteral("Format: username/repo-name")));
        // An id is expected only from valid fields, so the empty strings in the other rows are
        // never compared.
        if (c.valid) {
            EXPECT_EQ(f.entry(std::nullopt).id, c.newId);
        }
    }
}

TEST(LoRAEditFields, FileNameChecks) {
    // The ending is compared without regard to case and after trimming. Nothing is required before
    // it, so ".safetensors" alone passes, but it must come last, which rules out
    // "model.safetensors.bak".
    const struct {
        const char* file;
        bool valid;
    } cases[] = {{"model.safetensors", true}, {"Model.SafeTensors", true},      {".safetensors", true},
                 {"model.bin", false},        {"model.safetensors.bak", false}, {" model.safetensors ", true}};
    for (const auto& c : cases) {
        Fields f = valid();
        f.filename = QString::fromUtf8(c.file);
        SCOPED_TRACE(c.file);
        EXPECT_EQ(f.isValidFilename(), c.valid);
        EXPECT_EQ(f.filenameValidationMessage(),
                  c.valid ? std::nullopt : std::optional(QStringLiteral("Must end with .safetensors")));
    }
    Fields f = valid();
    f.filename = "Model.SafeTensors";
    EXPECT_EQ(f.entry(std::nullopt).filename, "Model.SafeTensors");  // saved with its letter case
}

TEST(LoRAEditFields, EmptyOrBlankFieldsKeepSaveOffWithoutAMessage) {
    // The last value is the ideographic space U+3000, a space separator like the ordinary one, so
    // it counts as blank too. A blank field is treated as not filled in yet: it blocks saving but
    // is not reported as a wrong format.
    for (const char* blank : {"", "   ", "\t", "\u3000"}) {
        SCOPED_TRACE(blank);
        Fields name = valid();
        name.name = QString::fromUtf8(blank);
        EXPECT_FALSE(name.isValid());
        Fields id = valid();
        id.huggingFaceId = QString::fromUtf8(blank);
        EXPECT_FALSE(id.isValid());
        EXPECT_EQ(id.huggingFaceIdValidationMessage(), std::nullopt);
        Fields file = valid();
        file.filename = QString::fromUtf8(blank);
        EXPECT_FALSE(file.isValid());
        EXPECT_EQ(file.filenameValidationMessage(), std::nullopt);
    }
}

TEST(LoRAEditFields, TrimmingTakesSpaceSeparatorsAndTabsButNotLineBreaks) {
    // U+00A0 and U+2003 are space separators and go along with the tab, while the space between
    // "a" and "b" stays.
    EXPECT_EQ(LoRAEditSheet::trimmed(QString::fromUtf8("\u00A0\t a b \u2003")), QStringLiteral("a b"));
    // Trimming stops at the outer line breaks, so the spaces inside them survive as well.
    // `QString::trimmed()` would have removed both.
    EXPECT_EQ(LoRAEditSheet::trimmed(QStringLiteral("\n a \n")), QStringLiteral("\n a \n"));
}

TEST(LoRAEditFields, ANewStyleIsBuiltFromTheTrimmedFields) {
    const Fields f{.name = "  Watercolor ",
                   .description = "   ",
                   .huggingFaceId = " Some-User/Watercolor-Style ",
                   .filename = " wc.safetensors",
                   .triggerWord = " wtrclr ",
                   .defaultScale = 0.8};
    // The id is in lower case while the repository keeps its letters as typed. The category has no
    // value in the fields, and a new style gets "artistic". The scale narrows from double to
    // float, hence 0.8f in the expected entry.
    const LoRAEntry entry = f.entry(std::nullopt);
    EXPECT_EQ(entry, (LoRAEntry{.id = "some-user-watercolor-style",
                                .name = "Watercolor",
                                .description = std::nullopt,  // blank is absent, not empty
                                .category = "artistic",
                                .huggingFaceId = "Some-User/Watercolor-Style",
                                .filename = "wc.safetensors",
                                .defaultScale = 0.8f,
                                .triggerWord = "wtrclr"}));
}

TEST(LoRAEditFields, AnEditKeepsTheIdAndWhatTheFormDoesNotShow) {
    const LoRAEntry local =
        LoRAEntry::local("ink", "Ink", "ink.safetensors", "abc123", "Old", "my-styles", 2.5f, std::nullopt);
    Fields f = Fields::of(local);
    EXPECT_TRUE(f.isLocal);
    EXPECT_EQ(f.huggingFaceId, QString());  // an imported file has no repository
    EXPECT_EQ(f.filename, QStringLiteral("ink.safetensors"));
    EXPECT_EQ(f.defaultScale, 2.5);
    // An imported style needs only its name: it has no repository to check.
    EXPECT_TRUE(f.isValid());
    // Being imported lifts the repository check but not the need for a name.
    f.name = "  ";
    EXPECT_FALSE(f.isValid());
    f.name = "Ink Wash";
    f.triggerWord = "inkwash";
    // Passing the original is what makes this an edit. The id stays "ink" although the name is now
    // "Ink Wash", and path, hash, category and tags are carried over because the form has no
    // values for them.
    const LoRAEntry saved = f.entry(local);
    EXPECT_EQ(saved.id, "ink");
    EXPECT_EQ(saved.name, "Ink Wash");
    EXPECT_EQ(saved.triggerWord, "inkwash");
    EXPECT_EQ(saved.huggingFaceId, std::nullopt);  // still no repository
    EXPECT_EQ(saved.filename, local.filename);
    EXPECT_TRUE(saved.isLocal());
    // 2.5 is exact in both float and double, so the trip through the form's double can be compared
    // for equality.
    EXPECT_EQ(saved.defaultScale, 2.5f);  // unchanged unless the slider moves
    EXPECT_EQ(saved.localPath, local.localPath);
    EXPECT_EQ(saved.fileHash, local.fileHash);
    EXPECT_EQ(saved.category, local.category);
    EXPECT_EQ(saved.tags, local.tags);
    EXPECT_EQ(saved.description, "Old");
}

}  // namespace
}  // namespace quorvane
