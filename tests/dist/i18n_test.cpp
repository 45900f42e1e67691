// Translated texts: the window in English by default and in Simplified Chinese when the
// locale asks for it, from the catalogue compiled into the build tree; and the open
// dialog's folder memory and patterns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/i18n.h"
#include "platform/window/file_dialog.h"
#include "tests/ui/ui_harness.h"
#include "ui/resources.h"

namespace fs = std::filesystem;

namespace {

// Sets the locale variables for one case and puts the old ones back afterwards.
class LocaleEnv {
public:
    LocaleEnv(const char* language, const char* lang) {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        if (language) setenv("LANGUAGE", language, 1);
        if (lang) setenv("LANG", lang, 1);
        sys::i18n_init(PELMAR_BINARY_DIR "/share/locale");
    }
    ~LocaleEnv() {
        for (size_t i = 0; i < std::size(kVars); i++) {
            if (saved_[i]) setenv(kVars[i], saved_[i]->c_str(), 1);
            else unsetenv(kVars[i]);
        }
        sys::i18n_init(PELMAR_BINARY_DIR "/share/locale");
    }

private:
    static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

struct TipCase { const char* name; const char* language; const char* lang; const char* tip; };

class TranslatedWindow : public DialogTest, public ::testing::WithParamInterface<TipCase> {};

TEST_P(TranslatedWindow, SnapshotTipFollowsTheLocale) {
    const TipCase& c = GetParam();
    LocaleEnv env(c.language, c.lang);
    Start();
    OpenAndPlay();
    ClickControl(IDC_CAPTURE);
    State(NOTIFY_SNAPSHOT_SAVED);
    EXPECT_EQ(dlg->m_lblCaptureTip.GetWindowText(), std::string(c.tip) + "/snapshots/20130113_142501_007.jpg")
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
}

INSTANTIATE_TEST_SUITE_P(Locales, TranslatedWindow, ::testing::Values(
    TipCase{"Unset", nullptr, nullptr, "Snapshot saved: "},  // nothing asked: English
    TipCase{"LanguageC", "C", nullptr, "Snapshot saved: "},
    TipCase{"LanguageZhCn", "zh_CN", nullptr, "截图成功："},
    TipCase{"LanguageZhCnOverLangC", "zh_CN", "C", "截图成功："},  // gettext alone would ignore it
    TipCase{"LangZhCnNotGenerated", nullptr, "zh_CN.UTF-8", "截图成功："},
    TipCase{"FirstLanguageWithACatalogue", "de_DE:zh_CN", nullptr, "截图成功："},
    TipCase{"NoCatalogue", "fr_FR", nullptr, "Snapshot saved: "}),
    [](const ::testing::TestParamInfo<TipCase>& i) { return std::string(i.param.name); });

TEST(Catalogue, EveryTextOfTheTemplateIsTranslated) {
    // A text marked in the code but missing from zh_CN.po would show in English in a
    // Chinese window.
    const std::string cmd = "msgcmp " PELMAR_SOURCE_DIR "/po/zh_CN.po " PELMAR_SOURCE_DIR "/po/pelmar.pot 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
}

class OpenDialogFolders : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pelmar-dialog-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "cards");
        fs::create_directories(dir_ / "last");
        state_ = (dir_ / "state" / "open-folder").string();
    }
    void TearDown() override {
        win::file_dialog_set_state_file("");
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::string state_;
};

TEST_F(OpenDialogFolders, CurrentRecordingThenLastFolderThenHome) {
    win::file_dialog_set_state_file(state_);
    EXPECT_EQ(win::file_dialog_start_folder(), sys::home_dir());  // nothing known yet: never "Recent"

    win::file_dialog_remember_folder((dir_ / "last").string());
    EXPECT_EQ(win::file_dialog_start_folder(), (dir_ / "last").string());
    win::file_dialog_set_current((dir_ / "cards" / "CH01.AV").string());
    EXPECT_EQ(win::file_dialog_start_folder(), (dir_ / "cards").string());

    // A later run: the current recording is gone, the last folder is read back.
    win::file_dialog_set_state_file(state_);
    EXPECT_EQ(win::file_dialog_start_folder(), (dir_ / "last").string());
    // A folder that no longer exists falls through to the next choice.
    fs::remove_all(dir_ / "last");
    EXPECT_EQ(win::file_dialog_start_folder(), sys::home_dir());
}

TEST(OpenDialogPattern, RecordingsMatchInEitherCase) {
    struct Case { const char* pattern; const char* glob; };
    const Case cases[] = {{"*.av", "*.[aA][vV]"}, {"*", "*"}, {"CH0?.Av", "[cC][hH]0?.[aA][vV]"}};
    for (const Case& c : cases) EXPECT_EQ(win::case_insensitive_glob(c.pattern), c.glob) << c.pattern;
}

}  // namespace
