#include "backend/task_poll/task_completion.h"
#include "backend/task_poll/task_records.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral {
namespace {

std::string list_text(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (const std::string& item : items) {
        out += (out.size() > 1 ? "," : "") + item;
    }
    return out + "]";
}

// One line per task: every field, with "-" for none, so that a table row
// shows at a glance what each body was read as; a task that could not be
// read as "!", its id (or "-") and the reader's message.
std::string summary(const std::vector<PolledTask>& tasks)
{
    std::string out;
    for (const PolledTask& polled : tasks) {
        if (!polled) {
            out += "!" + polled.error().task_id.value_or("-") + "|" + polled.error().error + ";";
            continue;
        }
        const AgentTask& task = *polled;
        out += task.task_id + "|" + task.publish_id + "|" + task.title + "|" + task.text + "|"
               + (task.media ? list_text(*task.media) : "-") + "|" + list_text(task.platforms) + "|"
               + task.scheduled_time.value_or("-") + ";";
    }
    return out;
}

struct Case {
    const char* body;
    const char* expected;  // the summary, or the reader's message
};

TEST(TaskRecords, ReadsPollAnswers)
{
    static const Case cases[] = {
        {R"({"tasks": []})", ""},
        {"{}", ""},
        {"[]", ""},
        {" [[]] ", ""},
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1"}]})", "t1|p1|||-|[]|-;"},
        {R"({"note": {"a": [1, null]}, "tasks": [{"task_id": "t1", "publish_id": "p1", "title": "T", "text": "B",
            "media": ["m1", "m2"], "platforms": ["telegram", "vk_2"], "scheduled_time": "2030-01-01", "x": null}]})",
         "t1|p1|T|B|[m1,m2]|[telegram,vk_2]|2030-01-01;"},
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "media": null, "scheduled_time": null}]})",
         "t1|p1|||-|[]|-;"},
        {R"([[["t1", "p1", "a", "b", null, ["telegram"], null], ["t2", "p2", "", "", ["m"], [], "s"]]])",
         "t1|p1|a|b|-|[telegram]|-;t2|p2|||[m]|[]|s;"},
        // A task that cannot be read is set apart with the reader's message,
        // placed in the whole answer, and its id when that can be read.
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "title": null}]})",
         "!t1|invalid type: null, expected a string at line 1 column 62;"},
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1", "platforms": null}]})",
         "!t1|invalid type: null, expected a sequence at line 1 column 66;"},
        {R"({"tasks": [["t1", "p1", "a", "b", null, ["telegram"]]]})",
         "!t1|invalid length 6, expected struct AgentTask with 7 elements at line 1 column 53;"},
        {R"({"tasks": [["t1"]]})",
         "!t1|invalid length 1, expected struct AgentTask with 7 elements at line 1 column 17;"},
        {R"({"tasks": [{"title": "x"}]})", "!-|missing field `task_id` at line 1 column 25;"},
        {R"({"tasks": [{"task_id": 7, "publish_id": "p"}]})",
         "!-|invalid type: integer `7`, expected a string at line 1 column 24;"},
        {R"({"tasks": [{"publish_id": "p", "task_id": "t", "publish_id": "q"}]})",
         "!t|duplicate field `publish_id` at line 1 column 59;"},
        {R"({"tasks": [5]})", "!-|invalid type: integer `5`, expected struct AgentTask at line 1 column 12;"},
        // One bad task holds back none of the good ones around it.
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1"}, {"task_id": "t2"},
                       {"task_id": "t3", "publish_id": "p3"}]})",
         "t1|p1|||-|[]|-;!t2|missing field `publish_id` at line 1 column 67;t3|p3|||-|[]|-;"},
        // An answer that is no JSON, or not of the answer's form, fails whole.
        {R"({"tasks": [{"task_id": "t1", "publish_id": "p1"}, {"task_id": ]})", "expected value at line 1 column 63"},
        {R"({"tasks": {}})", "invalid type: map, expected a sequence at line 1 column 10"},
        {R"("tasks")", "invalid type: string \"tasks\", expected struct TasksResponse at line 1 column 7"},
        {R"([[], []])", "trailing characters at line 1 column 6"},
        {R"({"tasks": []} ok)", "trailing characters at line 1 column 15"},
    };
    for (const Case& c : cases) {
        const auto tasks = read_tasks_response(c.body);
        EXPECT_EQ(tasks ? summary(*tasks) : tasks.error(), c.expected) << c.body;
    }
}

TEST(TaskRecords, NestingLimitHoldsInsideIgnoredMembers)
{
    const auto nested = [](int depth) {
        return R"({"tasks": [], "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The answer object itself is the first level.
    EXPECT_TRUE(read_tasks_response(nested(127)));
    const auto deep = read_tasks_response(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 147");
}

TEST(TaskRecords, CompletionBodyIsSortedAndCompact)
{
    TaskCompletion completion;
    completion.task_id = "t1";
    completion.device_id = "dev_1";
    EXPECT_EQ(json::dump_compact(to_json(completion)),
              R"({"device_id":"dev_1","error_message":null,"results":{},"success":true,"task_id":"t1"})");

    completion.success = false;
    completion.error_message = "vk: нет ключа";
    completion.results["vk"] = json::Value{{"status", "error"}, {"error", "vk: нет ключа"}};
    completion.results["telegram"] = json::Value{{"status", "sent"}};
    EXPECT_EQ(json::dump_compact(to_json(completion)),
              R"({"device_id":"dev_1","error_message":"vk: нет ключа","results":{"telegram":{"status":"sent"},)"
              R"("vk":{"error":"vk: нет ключа","status":"error"}},"success":false,"task_id":"t1"})");
}

}  // namespace
}  // namespace vestral
