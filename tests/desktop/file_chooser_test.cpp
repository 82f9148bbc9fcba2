// What the window's file chooser shows for a page's file field: its title
// and the file types offered, from the field's accepted types.

#include "file_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

// This all-files filter is appended last whenever any accepted type yields a filter. When none
// does, the layout has no filters at all.
const ChooserFilter k_all{.name = "Все файлы", .mime_types = {}, .patterns = {"*"}};

struct LayoutCase {
    const char* name;
    std::vector<std::string> accept;
    std::vector<ChooserFilter> filters;
};

const LayoutCase k_cases[] = {
    {"the upload field's types and extensions, letters of either case",
     {".json", ".zip", "application/json", "application/zip"},
     {{"Файлы JSON, ZIP", {"application/json", "application/zip"}, {"*.[jJ][sS][oO][nN]", "*.[zZ][iI][pP]"}}, k_all}},
    {"extensions as WebKit hands them with the media types",
     {"application/json", "application/zip", ".json", ".zip"},
     {{"Файлы JSON, ZIP", {"application/json", "application/zip"}, {"*.[jJ][sS][oO][nN]", "*.[zZ][iI][pP]"}}, k_all}},
    {"the picture field's wildcard", {"image/*"}, {{"Изображения", {"image/*"}, {}}, k_all}},
    {"a wildcard beside a single type",
     {"image/*", "application/pdf"},
     {{"Изображения, файлы PDF", {"image/*", "application/pdf"}, {}}, k_all}},
    {"written in capitals and twice",
     {".ZIP", ".zip", "Application/ZIP"},
     {{"Файлы ZIP", {"application/zip"}, {"*.[zZ][iI][pP]"}}, k_all}},
    {"an extension of two parts", {".tar.gz"}, {{"Файлы TAR.GZ", {}, {"*.[tT][aA][rR].[gG][zZ]"}}, k_all}},
    {"an x- media type", {"application/x-tar"}, {{"Файлы TAR", {"application/x-tar"}, {}}, k_all}},
    {"no accepted types", {}, {}},
    {"only tokens that name nothing", {"", ".", "json", "/json", "image/", "*/*"}, {}},
};

TEST(FileChooserLayout, FiltersFollowTheFieldsAcceptedTypesWithAllFilesLast)
{
    for (const LayoutCase& test : k_cases) {
        SCOPED_TRACE(test.name);
        // Selection affects only the title, which is tested separately.
        const ChooserLayout layout = file_chooser_layout(test.accept, Selection::One);
        EXPECT_EQ(layout.filters, test.filters);
    }
}

TEST(FileChooserLayout, TheTitleAsksForOneFileOrForSeveral)
{
    EXPECT_EQ(file_chooser_layout({".json"}, Selection::One).title, "Выберите файл");
    EXPECT_EQ(file_chooser_layout({}, Selection::Many).title, "Выберите файлы");
}

}  // namespace
}  // namespace shell
