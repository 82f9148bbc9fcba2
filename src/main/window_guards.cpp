/*
 * Builds the Russian texts the window shows around the publishing agent: a notice that replaces
 * the page when the agent fails to start, the question asked before the window closes while posts
 * are still being sent, and the action-log lines for posts whose sending was cut short. The caller
 * supplies every fact, either the port and what holds it or the list of posts still sending. The
 * two helpers turn post lists and titles into readable text. Nothing here shows or writes anything
 * itself.
 */
#include "main/window_guards.h"

#include "backend/base/action_log.h"
#include "backend/json/writer.h"

namespace vestral {
namespace {

// Adds the separator only once the text is non-empty, so {"a","b","c"} gives "a, b, c" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// A post with an empty title gets a fixed placeholder; any other title is wrapped in guillemets.
std::string named(const LastPublish& post)
{
    return post.title.empty() ? std::string("Пост без заголовка") : "«" + post.title + "»";
}

}  // namespace

shell::Notice agent_failure_notice(std::uint16_t port, const PortUse& use, const std::string& error)
{
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string logs = (log_dir() / "logs.txt").string();
    // If the agent never got to listen, the port is not the cause. The notice then shows the
    // agent's own error and points to the log file instead of naming a holder.
    if (!use.listened) {
        return shell::Notice{
            .title = "Агент Vestral не запустился",
            .paragraphs = {"Без агента окно не может публиковать посты и хранить ключи каналов. Ошибка: " + error,
                           "Закройте окно и запустите Vestral снова. Подробности — в журнале " + logs + "."}};
    }
    std::string holder = "другой программой";
    std::string what_to_do;
    // A known PID means the holder is visible, so the notice names the program and offers a kill
    // command with that PID. Without one, the notice can only suggest an ss query run with sudo to
    // find it.
    if (use.pid) {
        const std::string pid = std::to_string(*use.pid);
        holder = "программой «" + use.program + "» (PID " + pid + ")";
        what_to_do = "Закройте эту программу (если это ещё один агент Vestral, например vestral-agent, — его) и "
                     "запустите Vestral снова. Если она не закрывается, её можно завершить командой «kill " +
                     pid + "».";
    } else {
        holder += " (она запущена другим пользователем, и её не видно)";
        what_to_do = "Узнайте, какая программа держит порт, командой «sudo ss -ltnp 'sport = :" + std::to_string(port) +
                     "'», закройте её и запустите Vestral снова.";
    }
    return shell::Notice{.title = "Порт " + std::to_string(port) + " занят",
                         .paragraphs = {"Агент Vestral работает на адресе " + address + ", но этот порт уже занят " +
                                            holder +
                                            ". Пока он занят, окно не может публиковать посты и хранить ключи каналов.",
                                        what_to_do}};
}

std::optional<shell::CloseQuestion> close_question(const std::vector<LastPublish>& sending)
{
    // With nothing sending there is no question, and the window may close at once.
    if (sending.empty()) {
        return std::nullopt;
    }
    std::string detail;
    // A single post names its channels. Several posts list only their titles after a count, so
    // three posts give "(3): " followed by three names.
    if (sending.size() == 1) {
        detail = named(sending.front()) + " отправляется в " + joined(sending.front().platforms) + ".";
    } else {
        std::vector<std::string> names;
        for (const LastPublish& post : sending) {
            names.push_back(named(post));
        }
        detail = "Отправляются посты (" + std::to_string(sending.size()) + "): " + joined(names) + ".";
    }
    detail += " Если закрыть окно сейчас, отправка прервётся, и неизвестно, дойдёт ли пост до канала.";
    return shell::CloseQuestion{.message = sending.size() == 1 ? "Пост ещё отправляется" : "Посты ещё отправляются",
                                .detail = std::move(detail),
                                .wait_label = "Подождать",
                                .close_label = "Закрыть всё равно"};
}

// Gives exactly one line per post, in the order given. The id, the title and the channel list are
// each written as compact JSON.
std::vector<std::string> closed_while_sending_lines(const std::vector<LastPublish>& sending)
{
    std::vector<std::string> lines;
    for (const LastPublish& post : sending) {
        // Quoted as JSON: a line feed in a title cannot start a line of its own.
        lines.push_back("window closed while publishing " + json::dump_compact(json::Value(post.publish_id)) +
                        " (title " + json::dump_compact(json::Value(post.title)) + ", channels " +
                        json::dump_compact(json::Value(post.platforms)) + "): its outcome is not known");
    }
    return lines;
}

}  // namespace vestral
