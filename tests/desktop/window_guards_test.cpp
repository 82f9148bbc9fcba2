// What the desktop program says through its window: the close question while
// posts are on their way and its log lines, and the notice when its agent
// cannot start.

#include "main/port_holder.h"
#include "main/window_guards.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace vestral {
namespace {

LastPublish post(std::string id, std::string title, std::vector<std::string> channels)
{
    return LastPublish{.publish_id = std::move(id),
                       .title = std::move(title),
                       .platforms = std::move(channels),
                       .at = "1",
                       .status = "processing"};
}

TEST(AgentStateFlights, APublicationIsUnderWayWhileItsFlightLives)
{
    AgentState state;
    EXPECT_TRUE(state.in_flight().empty());
    std::optional<AgentState::Flight> first(state.take_off(post("p1", "Первый", {"telegram_1"})));
    {
        const AgentState::Flight second = state.take_off(post("p1", "Второй с тем же id", {"vk_1"}));
        const auto flying = state.in_flight();
        ASSERT_EQ(flying.size(), 2u);
        EXPECT_EQ(flying[0].title, "Первый");
        EXPECT_EQ(flying[1].title, "Второй с тем же id");
    }
    // The one that ended is gone, the other with the same id stays.
    ASSERT_EQ(state.in_flight().size(), 1u);
    EXPECT_EQ(state.in_flight()[0].title, "Первый");
    AgentState::Flight moved = std::move(*first);
    first.reset();
    EXPECT_EQ(state.in_flight().size(), 1u);
}

TEST(CloseQuestion, NamesThePostsBeingSentAndIsNoneWithoutAny)
{
    EXPECT_FALSE(close_question({}));

    const auto one = close_question({post("p1", "Новости", {"telegram_1", "vk_2"})});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->message, "Пост ещё отправляется");
    EXPECT_EQ(one->detail, "«Новости» отправляется в telegram_1, vk_2. Если закрыть окно сейчас, отправка прервётся, "
                           "и неизвестно, дойдёт ли пост до канала.");
    EXPECT_EQ(one->wait_label, "Подождать");
    EXPECT_EQ(one->close_label, "Закрыть всё равно");

    const auto two = close_question({post("p1", "", {"telegram_1"}), post("p2", "Второй", {"max_1"})});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->message, "Посты ещё отправляются");
    EXPECT_EQ(two->detail, "Отправляются посты (2): Пост без заголовка, «Второй». Если закрыть окно сейчас, отправка "
                           "прервётся, и неизвестно, дойдёт ли пост до канала.");
}

TEST(CloseQuestion, LogsEachPostCutShortOnALineOfItsOwn)
{
    const auto lines = closed_while_sending_lines(
        {post("p1", "Строка\nPANIC: поддельная", {"telegram_1"}), post("p\"2", "Ок", {"vk_1", "website_3"})});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(window closed while publishing "p1" (title "Строка\nPANIC: поддельная", channels )"
                         R"(["telegram_1"]): its outcome is not known)",
                         R"(window closed while publishing "p\"2" (title "Ок", channels ["vk_1","website_3"]): )"
                         R"(its outcome is not known)",
                     }));
}

TEST(AgentFailureNotice, SaysWhoHoldsThePortAndWhatToDo)
{
    const auto known = agent_failure_notice(9980, PortUse{.listened = true, .pid = 4242, .program = "nc"}, "bind");
    EXPECT_EQ(known.title, "Порт 9980 занят");
    ASSERT_EQ(known.paragraphs.size(), 2u);
    EXPECT_EQ(known.paragraphs[0], "Агент Vestral работает на адресе 127.0.0.1:9980, но этот порт уже занят "
                                   "программой «nc» (PID 4242). Пока он занят, окно не может публиковать посты и "
                                   "хранить ключи каналов.");
    EXPECT_EQ(known.paragraphs[1], "Закройте эту программу (если это ещё один агент Vestral, например vestral-agent, "
                                   "— его) и запустите Vestral снова. Если она не закрывается, её можно завершить "
                                   "командой «kill 4242».");

    PortUse unseen;
    unseen.listened = true;
    const auto hidden = agent_failure_notice(9980, unseen, "bind");
    EXPECT_NE(hidden.paragraphs[0].find("занят другой программой (она запущена другим пользователем, и её не видно)"),
              std::string::npos)
        << hidden.paragraphs[0];
    EXPECT_EQ(hidden.paragraphs[1], "Узнайте, какая программа держит порт, командой «sudo ss -ltnp 'sport = :9980'», "
                                    "закройте её и запустите Vestral снова.");

    const auto other = agent_failure_notice(9980, PortUse{}, "error creating server listener: Too many open files");
    EXPECT_EQ(other.title, "Агент Vestral не запустился");
    EXPECT_NE(other.paragraphs[0].find("Ошибка: error creating server listener: Too many open files"),
              std::string::npos);
}

TEST(PortHolder, FindsTheProcessThatListensAndNobodyOnAFreePort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    const PortUse use = port_use(port);
    EXPECT_TRUE(use.listened);
    EXPECT_EQ(use.pid, ::getpid());
    std::ifstream cmdline("/proc/self/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    EXPECT_EQ(use.program, std::filesystem::path(argv0).filename().string());

    ::close(fd);
    const PortUse freed = port_use(port);
    EXPECT_FALSE(freed.listened);
    EXPECT_FALSE(freed.pid);
}

}  // namespace
}  // namespace vestral
