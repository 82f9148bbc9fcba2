/*
 * Unit tests pin down the JSON reader by exact results and exact error texts for three kinds of
 * reading: typed reading through read<T>, plain top-level types, and untyped reading through
 * read_value. Each Record specialization gives a record the name used in messages and a field
 * tuple. A field's Presence decides what its absence means, and the tuple order fixes positions in
 * the array form. Most tests walk a table of Case pairs, each matching an input against the full
 * message with its line and byte column. The helper nested builds bracket towers that probe the
 * nesting limit.
 */
#include "backend/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral::json {
namespace {

// Records shaped like the service's task answer: required, defaulted and
// optional members, a list of records inside a record.
struct Task {
    std::string task_id;
    std::string publish_id;
    std::string title;
    std::string text;
    // A missing key leaves this empty, and a null in its array slot is also read as empty. A plain
    // string here is refused as not a sequence.
    std::optional<std::vector<std::string>> media;
    // This is not an optional, so a null here is refused even though the member may be left out.
    std::vector<std::string> platforms;
    // Optional presence lets an object leave this out. In the array form its slot, the seventh,
    // must still be filled, and null is accepted there.
    std::optional<std::string> scheduled_time;
};

struct Tasks {
    std::vector<Task> tasks;
};

// One required member, so the array form is "with 1 element".
struct Token {
    std::string token;
};

// A flag with its own default, an optional record and a free-form value.
struct Settings {
    std::string id;
    bool enabled = true;
    std::optional<Token> auth;
    // Any JSON is kept here as a Value. When the member is absent it stays null.
    Value extra;
};

}  // namespace

// These explicit specializations sit outside the unnamed namespace because C++ requires them in
// the template's own namespace. The name appears in messages as "struct <name>", and the field
// count appears as "N elements".
template <>
struct Record<Task> {
    static constexpr std::string_view name = "AgentTask";
    // Tuple order is the array-form order: task_id is slot 0 and scheduled_time is slot 6. In
    // object form a missing Required field is reported by the first absent one in this order, as
    // the empty task shows with task_id.
    static constexpr auto fields = std::make_tuple(field("task_id", &Task::task_id, Presence::Required),
                                                   field("publish_id", &Task::publish_id, Presence::Required),
                                                   field("title", &Task::title, Presence::Defaulted),
                                                   field("text", &Task::text, Presence::Defaulted),
                                                   field("media", &Task::media, Presence::Defaulted),
                                                   field("platforms", &Task::platforms, Presence::Defaulted),
                                                   field("scheduled_time", &Task::scheduled_time, Presence::Optional));
};

template <>
struct Record<Tasks> {
    static constexpr std::string_view name = "TasksResponse";
    // Defaulted with no Required field, so {} and [] both read as an empty task list.
    static constexpr auto fields = std::make_tuple(field("tasks", &Tasks::tasks, Presence::Defaulted));
};

template <>
struct Record<Token> {
    static constexpr std::string_view name = "SessionBody";
    // With a single field, messages say "1 element". Settings reuses this record for its auth
    // member.
    static constexpr auto fields = std::make_tuple(field("token", &Token::token, Presence::Required));
};

template <>
struct Record<Settings> {
    static constexpr std::string_view name = "Settings";
    // enabled is Defaulted, so an absent key keeps the member initializer true.
    static constexpr auto fields = std::make_tuple(field("id", &Settings::id, Presence::Required),
                                                   field("enabled", &Settings::enabled, Presence::Defaulted),
                                                   field("auth", &Settings::auth, Presence::Optional),
                                                   field("extra", &Settings::extra, Presence::Defaulted));
};

namespace {

// Wraps inner in depth pairs of brackets, so nested(3, "x") gives [[[x]]]. Each bracket is one
// nesting level.
std::string nested(int depth, std::string_view inner = "")
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// One table row: a literal input and the exact error text it must produce.
struct Case {
    const char* input;
    const char* error;
};

TEST(JsonReader, TasksAnswersThatRead)
{
    // Whitespace of all four JSON kinds, the empty array forms and an unknown member holding deep
    // values all read to an empty list.
    for (const char* input : {"{\"tasks\": []}", "{}", "[]", "[[]]", " \t\r\n{ } \n", "{\"tasks\":[],\"x\":{\"y\":[1,{\"z\":null}]}}"}) {
        auto tasks = read<Tasks>(input);
        ASSERT_TRUE(tasks) << input << ": " << tasks.error();
        EXPECT_TRUE(tasks->tasks.empty()) << input;
    }

    // Three tasks in three styles: members out of order with an unknown one skipped, a full
    // seven-slot array, and an object with every member given.
    auto tasks = read<Tasks>(R"({"tasks": [{"publish_id": "p1", "other": [true], "task_id": "t1"},
        ["t2", "p2", "a", "b", null, ["telegram", "vk_2"], null],
        {"task_id": "t3", "publish_id": "p3", "media": ["m"], "scheduled_time": "soon", "platforms": []}]})");
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->tasks.size(), 3u);
    const Task& first = tasks->tasks[0];
    EXPECT_EQ(first.task_id, "t1");
    EXPECT_EQ(first.publish_id, "p1");
    EXPECT_EQ(first.title, "");
    EXPECT_EQ(first.text, "");
    // Absent Defaulted and Optional members leave empty strings, an empty vector and disengaged
    // optionals.
    EXPECT_FALSE(first.media);
    EXPECT_TRUE(first.platforms.empty());
    EXPECT_FALSE(first.scheduled_time);
    const Task& second = tasks->tasks[1];
    EXPECT_EQ(second.title, "a");
    EXPECT_EQ(second.text, "b");
    // The null in slot 4 fills media as disengaged.
    EXPECT_FALSE(second.media);
    EXPECT_EQ(second.platforms, (std::vector<std::string>{"telegram", "vk_2"}));
    EXPECT_FALSE(second.scheduled_time);
    const Task& third = tasks->tasks[2];
    EXPECT_EQ(third.media, std::optional<std::vector<std::string>>({"m"}));
    EXPECT_EQ(third.scheduled_time, "soon");
}

TEST(JsonReader, ArrayFormSettlesMissingElementsByPresence)
{
    // Defaulted members may be left out at the end; a Required or Optional one
    // may not, and an element beyond the last field is refused where it starts.
    auto short_task = read<Task>(R"(["t1", "p1"])");
    ASSERT_FALSE(short_task);  // scheduled_time may be null but not missing
    EXPECT_EQ(short_task.error(), "invalid length 6, expected struct AgentTask with 7 elements at line 1 column 12");

    // Length faults sit at the closing bracket. Once slot 6 is read, anything but ] is refused at
    // its first byte: column 33 follows null at 28 to 31 and a separator at 32. The last row shows
    // that Defaulted does not mean nullable, since platforms in slot 5 refuses null.
    static const Case cases[] = {
        {R"(["t1","p1","a","b",null,["telegram"]])",
         "invalid length 6, expected struct AgentTask with 7 elements at line 1 column 37"},
        {"[]", "invalid length 0, expected struct AgentTask with 7 elements at line 1 column 2"},
        {"[ \"t1\" ]", "invalid length 1, expected struct AgentTask with 7 elements at line 1 column 8"},
        {R"(["t1","p1","a","b",null,[],null,"extra"])", "trailing characters at line 1 column 33"},
        {R"(["t1","p1","a","b",null,[],null,])", "trailing comma at line 1 column 33"},
        {R"(["t1","p1","a","b",null,[],null "x"])", "trailing characters at line 1 column 33"},
        {R"(["t1","p1","a","b",null,[],null)", "EOF while parsing a list at line 1 column 31"},
        {R"(["t1" "p1"])", "expected `,` or `]` at line 1 column 7"},
        {R"(["t1",])", "trailing comma at line 1 column 7"},
        {R"(["t1",)", "EOF while parsing a value at line 1 column 6"},
        {R"(["t1","p1","a","b",null,null,null])", "invalid type: null, expected a sequence at line 1 column 28"},
    };
    // When a row unexpectedly succeeds, the ASSERT leaves the test before error() is read.
    for (const Case& c : cases) {
        auto task = read<Task>(c.input);
        ASSERT_FALSE(task) << c.input;
        EXPECT_EQ(task.error(), c.error) << c.input;
    }

    // Exactly seven slots, the full count of the array form.
    auto seven = read<Task>(R"(["t1","p1","a","b",null,["telegram"],null])");
    ASSERT_TRUE(seven) << seven.error();
    EXPECT_EQ(seven->platforms, std::vector<std::string>{"telegram"});

    // The answer's array form: the first element is the task list, a second
    // one is one too many.
    auto listed = read<Tasks>(R"([[["t1","p1","","",null,[],"x"]]])");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->tasks.size(), 1u);
    EXPECT_EQ(listed->tasks[0].scheduled_time, "x");
    // Tasks has only one slot, so the fault is at column 6, where the second element begins.
    EXPECT_EQ(read<Tasks>("[[], []]").error(), "trailing characters at line 1 column 6");

    EXPECT_EQ(read<Token>("[]").error(), "invalid length 0, expected struct SessionBody with 1 element at line 1 column 2");
    EXPECT_EQ(read<Token>(R"(["a", "b"])").error(), "trailing characters at line 1 column 7");
}

TEST(JsonReader, RecordFaultsNameTheFieldAndPosition)
{
    // Type faults point at the last byte of the found value, as null ending at column 4 shows.
    // Records refuse a duplicate key at the closing quote of the second key. A missing field is
    // reported at the closing brace of its object, as column 28 in the fourth row from the end of
    // the first block shows.
    static const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct TasksResponse at line 1 column 1"},
        {"  \"x\"", "invalid type: string \"x\", expected struct TasksResponse at line 1 column 5"},
        {"null", "invalid type: null, expected struct TasksResponse at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct TasksResponse at line 1 column 4"},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct TasksResponse at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{\"tasks\": {}}", "invalid type: map, expected a sequence at line 1 column 10"},
        {"{\"tasks\": null}", "invalid type: null, expected a sequence at line 1 column 14"},
        {"{\"tasks\": [5]}", "invalid type: integer `5`, expected struct AgentTask at line 1 column 12"},
        {"{\"tasks\": [], \"tasks\": []}", "duplicate field `tasks` at line 1 column 21"},
        {"{\"tasks\": [{\"task_id\": \"t1\"}]}", "missing field `publish_id` at line 1 column 28"},
        {"{\"tasks\": [{}]}", "missing field `task_id` at line 1 column 13"},
        {"{\"tasks\": [{\"task_id\": \"t\", \"publish_id\": \"p\", \"title\": null}]}",
         "invalid type: null, expected a string at line 1 column 60"},
        {"{\"tasks\": [{\"task_id\": \"t\", \"publish_id\": \"p\", \"platforms\": null}]}",
         "invalid type: null, expected a sequence at line 1 column 64"},
        {"{\"tasks\": [{\"task_id\": \"t\", \"publish_id\": \"p\", \"platforms\": [\"a\", 7]}]}",
         "invalid type: integer `7`, expected a string at line 1 column 67"},
        {"{\"tasks\": [{\"task_id\": \"t\", \"publish_id\": \"p\", \"media\": \"m\"}]}",
         "invalid type: string \"m\", expected a sequence at line 1 column 59"},
        {"{\"tasks\": [{\"task_id\": \"t\", \"task_id\": \"u\"}]}", "duplicate field `task_id` at line 1 column 37"},
        // Names are matched exactly.
        {"{\"tasks\": [{\"Task_id\": \"t\", \"publish_id\": \"p\"}]}", "missing field `task_id` at line 1 column 46"},
        // The first fault in text order wins: the type fault before the
        // broken syntax after it, the missing field before a later fault.
        {"{\"tasks\": [{\"task_id\": 5, \"publish_id\": ", "invalid type: integer `5`, expected a string at line 1 column 24"},
        {"{\"tasks\": [{}, {\"task_id\": 1}]}", "missing field `task_id` at line 1 column 13"},
        {"{\"tasks\": [] \"x\": 1}", "expected `,` or `}` at line 1 column 14"},
        {"{\"tasks\": []", "EOF while parsing an object at line 1 column 12"},
        {"{\"tasks\" []}", "expected `:` at line 1 column 10"},
        {"{\"tasks\": [],}", "trailing comma at line 1 column 14"},
        {"{tasks: []}", "key must be a string at line 1 column 2"},
        {"{\"tasks\": []} x", "trailing characters at line 1 column 15"},
        {"{\"tasks\": []}{}", "trailing characters at line 1 column 14"},
        {"{\n  \"tasks\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 12"},
        // Columns count bytes: the "é" before the fault takes two.
        {"{\"x\": \"é\", \"tasks\": 5}", "invalid type: integer `5`, expected a sequence at line 1 column 22"},
        {"{\n  \"tasks\": [\n    {\"task_id\": \"t\"}\n  ]\n}", "missing field `publish_id` at line 3 column 20"},
    };
    for (const Case& c : cases) {
        auto tasks = read<Tasks>(c.input);
        ASSERT_FALSE(tasks) << c.input;
        EXPECT_EQ(tasks.error(), c.error) << c.input;
    }
}

TEST(JsonReader, OptionalRecordsBoolsAndFreeValues)
{
    // Every member is given here: enabled false overrides the default, and auth reads as a nested
    // Token.
    auto full = read<Settings>(R"({"id": "s", "enabled": false, "auth": {"token": "k"}, "extra": {"b": 1, "a": [null]}})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->enabled);
    ASSERT_TRUE(full->auth);
    EXPECT_EQ(full->auth->token, "k");
    // dump_compact prints object keys in order, so a comes before b whatever the input order.
    EXPECT_EQ(dump_compact(full->extra), R"({"a":[null],"b":1})");

    auto bare = read<Settings>(R"({"\u0069d": "s", "auth": null})");  // names compare decoded
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->enabled);  // the record's own default
    EXPECT_FALSE(bare->auth);
    // extra was absent, so its Value stays null.
    EXPECT_TRUE(bare->extra.is_null());

    // auth uses the Token record, so an empty array is its array form one element short, and an
    // empty object lacks token.
    static const Case cases[] = {
        {R"({"id": "s", "enabled": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
        {R"({"id": "s", "enabled": tru})", "expected ident at line 1 column 27"},
        {R"({"id": "s", "enabled": null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"id": "s", "auth": []})", "invalid length 0, expected struct SessionBody with 1 element at line 1 column 22"},
        {R"({"id": "s", "auth": 1})", "invalid type: integer `1`, expected struct SessionBody at line 1 column 21"},
        {R"({"id": "s", "auth": {}})", "missing field `token` at line 1 column 22"},
        {R"(["s", true])", "invalid length 2, expected struct Settings with 4 elements at line 1 column 11"},
    };
    for (const Case& c : cases) {
        auto settings = read<Settings>(c.input);
        ASSERT_FALSE(settings) << c.input;
        EXPECT_EQ(settings.error(), c.error) << c.input;
    }
}

TEST(JsonReader, PlainTypesAtTheTopLevel)
{
    // Plain types follow the same rules for outer whitespace and trailing text as records.
    auto list = read<std::vector<std::string>>(R"( ["telegram_1","vk_1"] )");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<std::string>{"telegram_1", "vk_1"}));
    // A map found where a sequence is wanted is placed one byte before its brace, which here is
    // column 0.
    EXPECT_EQ(read<std::vector<std::string>>("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(read<std::vector<std::string>>("[\"a\",1]").error(),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(read<std::vector<std::string>>("[\"a\"] [").error(), "trailing characters at line 1 column 7");
    EXPECT_EQ(read<std::string>("\"x\"").value(), "x");
    EXPECT_EQ(read<std::optional<std::string>>("null").value(), std::nullopt);
    // An optional takes null as empty. Any other value is judged by the inner type, so the message
    // names a string.
    EXPECT_EQ(read<std::optional<std::string>>("5").error(), "invalid type: integer `5`, expected a string at line 1 column 1");
    EXPECT_EQ(read<bool>(" false ").value(), false);
}

TEST(JsonReader, NestingLimitIsCountedOverTheWholeText)
{
    // Worked limit: nested(128) is 128 levels and reads. nested(129) fails at its 129th bracket,
    // column 129.
    ASSERT_TRUE(read_value(nested(128))) << read_value(nested(128)).error();
    EXPECT_EQ(read_value(nested(129)).error(), "recursion limit exceeded at line 1 column 129");
    // The object counts as a level too. The text {"a": takes columns 1 to 5 and one level, so the
    // 128th bracket at column 133 opens level 129.
    EXPECT_EQ(read_value("{\"a\":" + nested(128) + "}").error(), "recursion limit exceeded at line 1 column 133");

    // The answer object, the list and the task take three levels; the
    // skipped member fills the remaining ones.
    auto task_with = [](int depth) {
        // The prefix before the value of x is 46 bytes. With 125 brackets the depth is 3 + 125 =
        // 128.
        return "{\"tasks\":[{\"task_id\":\"t\",\"publish_id\":\"p\",\"x\":" + nested(depth) + "}]}";
    };
    auto deepest = read<Tasks>(task_with(125));
    ASSERT_TRUE(deepest) << deepest.error();
    // One more bracket means the 126th opens level 129, at column 46 + 126 = 172.
    EXPECT_EQ(read<Tasks>(task_with(126)).error(), "recursion limit exceeded at line 1 column 172");
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUnicode)
{
    auto text = read<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00 ДЗЕН ✅")");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "a\"b\\c/d\b\f\n\r\tAé€😀 ДЗЕН ✅");
    // An escaped NUL becomes one zero byte inside the string rather than ending it.
    EXPECT_EQ(read<std::string>(R"("\u0000")").value(), std::string(1, '\0'));

    static const Case cases[] = {
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud83d\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // an encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // an overlong form
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        auto value = read<std::string>(c.input);
        ASSERT_FALSE(value) << c.input;
        EXPECT_EQ(value.error(), c.error) << c.input;
    }
    // Skipped members are checked as strictly as read ones.
    EXPECT_EQ(read<Tasks>("{\"x\": \"\xff\"}").error(), "invalid unicode code point at line 1 column 8");
    EXPECT_EQ(read<Tasks>("{\"x\": [1 2]}").error(), "expected `,` or `]` at line 1 column 10");

    // A found text is quoted back with its special characters escaped.
    EXPECT_EQ(read<bool>(R"("say \"hi\"\n\\")").error(),
              "invalid type: string \"say \\\"hi\\\"\\n\\\\\", expected a boolean at line 1 column 16");
}

TEST(JsonReader, DynamicValues)
{
    // Duplicate keys in a dynamic object keep the later value, whereas records refuse them.
    // 18446744073709551615, the largest 64-bit unsigned value, stays an integer.
    auto value = read_value(R"({"b": [1, -2, 1.5, true, null, "x"], "a": {"z": 1, "z": 2}, "big": 18446744073709551615})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(dump_compact(*value), R"({"a":{"z":2},"b":[1,-2,1.5,true,null,"x"],"big":18446744073709551615})");
    // The kind follows the text: a non-negative integer is unsigned, a negative one is signed, and
    // one with a fraction is float.
    EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*value)["b"][1].is_number_integer());
    EXPECT_TRUE((*value)["b"][2].is_number_float());

    // Boundary values: INT64_MIN stays an integer, while one past the unsigned range or below the
    // signed range turns into a double. -0 is a float that keeps its sign, an underflowing
    // exponent gives 0.0, and an uppercase E with a sign is read.
    auto limits = read_value("[-9223372036854775808, 18446744073709551616, -9223372036854775809, -0, 1e-400, 0.5E+1]");
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ((*limits)[0].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*limits)[1].is_number_float());
    EXPECT_DOUBLE_EQ((*limits)[1].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE((*limits)[2].is_number_float());
    EXPECT_TRUE((*limits)[3].is_number_float());
    EXPECT_TRUE(std::signbit((*limits)[3].get<double>()));
    EXPECT_EQ((*limits)[4].get<double>(), 0.0);
    EXPECT_EQ((*limits)[5].get<double>(), 5.0);

    // EOF faults point at the last byte read, so a truncated literal or number counts as EOF,
    // while a wrong byte is invalid. A leading plus, a leading dot, NaN and a leading zero are
    // refused, and so is a trailing form feed, which is not JSON whitespace.
    static const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 ", "EOF while parsing a list at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"NaN", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\f", "trailing characters at line 1 column 3"},
        {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
    };
    for (const Case& c : cases) {
        auto parsed = read_value(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error(), c.error) << c.input;
    }
}

// A member that no field takes is still read to the end: its faults, an
// out-of-range number among them, fail the typed reading exactly as they
// fail the dynamic reading of the same text.
TEST(JsonReader, SkippedMembersFailLikeTheDynamicReading)
{
    // Each exponent overflows a double, and in both readings the column is the last byte of the
    // number.
    static const Case cases[] = {
        {R"({"token":"k","note":-1e999})", "number out of range at line 1 column 26"},
        {R"({"note":1e400,"token":"k"})", "number out of range at line 1 column 13"},
        {R"({"token":"k","note":{"deep":[1,2e309]}})", "number out of range at line 1 column 36"},
        {"{\"token\":\"k\",\n \"note\":123456789e999}", "number out of range at line 2 column 21"},
    };
    for (const Case& c : cases) {
        auto typed = read<Token>(c.input);
        auto dynamic = read_value(c.input);
        ASSERT_FALSE(typed) << c.input;
        ASSERT_FALSE(dynamic) << c.input;
        EXPECT_EQ(typed.error(), c.error) << c.input;
        EXPECT_EQ(dynamic.error(), c.error) << c.input;
    }
    // Too small for a double is zero, not a fault, in both readings.
    EXPECT_TRUE(read<Token>(R"({"token":"k","note":[1e-400,-1e-999]})"));
    EXPECT_TRUE(read_value(R"({"token":"k","note":[1e-400,-1e-999]})"));
}

TEST(JsonReader, FoundNumbersAreNamedByKind)
{
    // Found numbers print by kind: whole floats keep a .0, and -0 prints as -0.0. 2^64, beyond the
    // unsigned range, prints as its nearest double in exponent form.
    static const Case cases[] = {
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
        {"2.0", "invalid type: floating point `2.0`, expected a string at line 1 column 3"},
        {"1e300", "invalid type: floating point `1e300`, expected a string at line 1 column 5"},
        {"0.000015", "invalid type: floating point `0.000015`, expected a string at line 1 column 8"},
        {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 2"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 20"},
    };
    for (const Case& c : cases) {
        auto parsed = read<std::string>(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error(), c.error) << c.input;
    }
}

}  // namespace
}  // namespace vestral::json
