// The program at a real (pseudo-)terminal: single keys without Enter, no echo,
// and the terminal's settings given back whatever ends the program.
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// The program on the slave side of a pseudo-terminal, in a folder holding a
// small transfer.
struct Session {
    TempDir dir;
    int master = -1, slave = -1;
    pid_t pid = -1;
    termios before{};
    std::string screen;

    Session()
    {
        write_file(dir / "0001ldef.ddf", sdts::layer_definition(2, 2));
        write_file(dir / "0001cel0.ddf", sdts::cell_values({{10, 20}, {30, 40}}, sdts::Layout::leader_once));
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        tcgetattr(master, &before);
        pid = fork();
        if (pid == 0) {
            close(master);
            if (login_tty(slave) != 0 || chdir(dir.path.c_str()) != 0)
                _exit(126);
            execl(QUORVEL_BINARY, "quorvel", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The slave stays open here too, so the settings outlive the program.
    }

    ~Session()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(slave);
    }

    // Reads what the program shows until `text` has appeared.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    screen.append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // Waits until the terminal's echo is on (a prompt) or off (a key wait).
    bool echo_is(bool on)
    {
        for (int i = 0; i < 5000; ++i) {
            termios now;
            tcgetattr(master, &now);
            if (static_cast<bool>(now.c_lflag & ECHO) == on)
                return true;
            std::this_thread::sleep_for(1ms);
            shows("", 0ms);
        }
        return false;
    }

    void type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    int status()
    {
        int s = 0;
        for (int i = 0; i < 10000 && waitpid(pid, &s, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(1ms);
        pid = -1;
        return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    }
};

} // namespace

TEST(Terminal, SingleKeysWithoutEchoThenSettingsBack)
{
    Session s;
    ASSERT_TRUE(s.shows("  Press any key to continue"));
    ASSERT_TRUE(s.echo_is(false)) << "no single-key wait at the banner";
    s.type("%");
    ASSERT_TRUE(s.shows("Input the SDTS ldef.ddf module."));
    ASSERT_TRUE(s.echo_is(true));
    termios now;
    tcgetattr(s.master, &now);
    EXPECT_TRUE(same_settings(now, s.before)) << "the prompt runs with the settings the terminal had";
    EXPECT_EQ(s.screen.find('%'), std::string::npos) << "the key was echoed";

    s.type("0001ldef.ddf\n0001cel0.ddf\nout.tga\n");
    ASSERT_TRUE(s.shows("ncols is:  2\r\nPress any key to continue\r\n"));
    ASSERT_TRUE(s.echo_is(false)) << "no single-key wait at the end";
    EXPECT_EQ(s.screen.find("Done"), std::string::npos) << "Done before the key";
    s.type("@");
    ASSERT_TRUE(s.shows("Done\r\n"));
    EXPECT_EQ(s.status(), 0);
    EXPECT_EQ(s.screen.find('@', s.screen.find("ncols is:  2\r\nPress")), std::string::npos);
    tcgetattr(s.master, &now);
    EXPECT_TRUE(same_settings(now, s.before));
    EXPECT_EQ(read_file(s.dir / "out.tga").size(), 18u + 12u);
}

// Ctrl-C, SIGTERM and SIGHUP during a key wait end the program and leave the
// terminal as it was.
TEST(Terminal, SignalsDuringAWaitGiveTheTerminalBack)
{
    struct Case {
        const char* name;
        int signal;
        bool from_keyboard;
    } cases[] = {
        {"Ctrl-C", SIGINT, true},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(s.shows("  Press any key to continue"));
        ASSERT_TRUE(s.echo_is(false));
        if (c.from_keyboard)
            s.type("\x03");
        else
            kill(s.pid, c.signal);
        EXPECT_EQ(s.status(), 128 + c.signal);
        termios now;
        tcgetattr(s.master, &now);
        EXPECT_TRUE(same_settings(now, s.before));
    }
}
