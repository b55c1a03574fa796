// The program at a real (pseudo-)terminal: single keys without Enter, no echo,
// and the terminal's settings given back whatever ends the program.
#if defined(_WIN32)
#include <gtest/gtest.h>

// A pseudo-terminal is POSIX; the Windows console is not reachable from a
// test that runs under Wine.
TEST(Terminal, NeedsAPosixPseudoTerminal)
{
    GTEST_SKIP() << "the terminal tests drive a POSIX pseudo-terminal, which Windows does not have";
}
#else
#include "run_helpers.h"
#include "sdts_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <pty.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Whether the names are read through the line editor at a terminal, which
// has the terminal in its own mode while a name is typed.
#if defined(QUORVEL_LINE_EDITING)
constexpr bool line_editing = true;
#else
constexpr bool line_editing = false;
#endif

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// The program on the slave side of a pseudo-terminal, in a folder holding a
// small transfer. Under job control a small shell stands between them, as
// bash would: the program runs in a process group of its own in the
// terminal's session (a stop signal to an orphaned group is dropped), and the
// shell tells the test when it stops and continues it when told.
struct Session {
    TempDir dir;
    int master = -1, slave = -1;
    std::unique_ptr<Started> started; // the program, or the shell under job control
    pid_t pid = -1;     // its process
    pid_t program = -1; // the program
    int from_shell = -1, to_shell = -1;
    termios before{};
    std::string screen;

    enum Mode {
        plain,
        job_control,
        output_to_log, // standard output into the file "log" in the folder
        interrupt_ignored, // SIGINT ignored, as trap '' INT leaves it
    };

    explicit Session(Mode mode = plain)
    {
        write_file(dir / "0001ldef.ddf", sdts::layer_definition(2, 2));
        write_file(dir / "0001cel0.ddf", sdts::cell_values({{10, 20}, {30, 40}}, sdts::Layout::leader_once));
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        tcgetattr(master, &before);
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            throw std::runtime_error("pipe failed");
        Launch launch;
        launch.cwd = dir.path;
        launch.terminal = slave;
        launch.in_child = [this, mode, up, down] {
            close(master);
            close(up[0]);
            close(down[1]);
            // No one's editor settings are read.
            setenv("EDITRC", "/dev/null", 1);
            if (mode == output_to_log) {
                int log = open("log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (log < 0 || dup2(log, STDOUT_FILENO) < 0)
                    _exit(126);
            }
            if (mode == interrupt_ignored)
                signal(SIGINT, SIG_IGN);
            if (mode == job_control)
                run_shell(up[1], down[0]);
        };
        started = std::make_unique<Started>(launch);
        pid = started->pid;
        close(up[1]);
        close(down[0]);
        from_shell = up[0];
        to_shell = down[1];
        program = pid;
        if (mode == job_control && read(from_shell, &program, sizeof program) != sizeof program)
            throw std::runtime_error("the shell did not start the program");
        // The slave stays open here too, so the settings outlive the program.
    }

    // The shell: the program in the foreground, 'S' up the pipe when it
    // stops, any byte down the pipe for fg; exits with the program's status.
    [[noreturn]] static void run_shell(int up, int down)
    {
        signal(SIGTTOU, SIG_IGN); // taking the terminal back from the background
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            tcsetpgrp(STDIN_FILENO, getpid());
            signal(SIGTTOU, SIG_DFL);
            execl(QUORVEL_BINARY, "quorvel", static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(child, child);
        tcsetpgrp(STDIN_FILENO, child);
        if (write(up, &child, sizeof child) != sizeof child)
            _exit(125);
        for (;;) {
            int st = 0;
            if (waitpid(child, &st, WUNTRACED) < 0)
                _exit(125);
            if (!WIFSTOPPED(st))
                _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            tcsetpgrp(STDIN_FILENO, getpgrp());
            char c = 'S';
            if (write(up, &c, 1) != 1 || read(down, &c, 1) != 1) {
                kill(-child, SIGKILL);
                _exit(125);
            }
            tcsetpgrp(STDIN_FILENO, child);
            kill(-child, SIGCONT);
        }
    }

    ~Session()
    {
        if (program > 0 && program != pid)
            kill(program, SIGKILL);
        started.reset();
        close(master);
        close(slave);
        close(from_shell);
        close(to_shell);
    }

    // True once the shell reports the program stopped.
    bool stopped(std::chrono::milliseconds limit = 5s)
    {
        pollfd p{from_shell, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, static_cast<int>(limit.count())) > 0 && read(from_shell, &c, 1) == 1 && c == 'S';
    }

    void fg()
    {
        char c = 'F';
        ASSERT_EQ(write(to_shell, &c, 1), 1);
    }

    bool settings_as_before()
    {
        termios now;
        tcgetattr(master, &now);
        return same_settings(now, before);
    }

    // What is still waiting to be read on the terminal once the program has
    // gone: bytes of a key that the wait did not take.
    std::string left_unread()
    {
        termios raw = before;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(slave, TCSANOW, &raw);
        std::string left;
        char buf[256];
        ssize_t n;
        while ((n = read(slave, buf, sizeof buf)) > 0)
            left.append(buf, static_cast<std::size_t>(n));
        tcsetattr(slave, TCSANOW, &before);
        return left;
    }

    // Reads what the program shows until `text` has appeared, at or after
    // `from` on the screen.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 10s, std::size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen.find(text, from) == std::string::npos) {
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

    // The banner is shown and its key wait has the terminal (no echo).
    bool waits_at_banner() { return shows("  Press any key to continue") && echo_is(false); }

    void type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    int status() { return started->finish().status; }
};

} // namespace

TEST(Terminal, SingleKeysWithoutEchoThenSettingsBack)
{
    Session s;
    ASSERT_TRUE(s.waits_at_banner()) << "no single-key wait at the banner";
    s.type("%");
    ASSERT_TRUE(s.shows("Input the SDTS ldef.ddf module."));
    termios now;
    if (!line_editing) {
        ASSERT_TRUE(s.echo_is(true));
        tcgetattr(s.master, &now);
        EXPECT_TRUE(same_settings(now, s.before)) << "the prompt runs with the settings the terminal had";
    }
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
        ASSERT_TRUE(s.waits_at_banner());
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

// Ctrl-Z during a key wait stops the program with the terminal as it was;
// after fg the wait shows its line again and goes on without echo, and one
// key ends it.
TEST(Terminal, CtrlZAndFgDuringEachWait)
{
    Session s(Session::job_control);
    ASSERT_TRUE(s.waits_at_banner());
    s.type("\x1a");
    ASSERT_TRUE(s.stopped()) << "Ctrl-Z at the banner did not stop the program";
    EXPECT_TRUE(s.settings_as_before()) << "stopped with the wait's settings in force";
    std::size_t before_fg = s.screen.size();
    s.fg();
    EXPECT_TRUE(s.shows("  Press any key to continue\r\n", 10s, before_fg)) << "the waiting line was not shown again";
    ASSERT_TRUE(s.echo_is(false)) << "the wait did not take up its settings again";
    s.type("%");
    ASSERT_TRUE(s.shows("Input the SDTS ldef.ddf module."));

    s.type("0001ldef.ddf\n0001cel0.ddf\nout.tga\n");
    ASSERT_TRUE(s.shows("ncols is:  2\r\nPress any key to continue\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("\x1a");
    ASSERT_TRUE(s.stopped()) << "Ctrl-Z at the last wait did not stop the program";
    EXPECT_TRUE(s.settings_as_before());
    EXPECT_EQ(s.screen.find("Done"), std::string::npos);
    before_fg = s.screen.size();
    s.fg();
    EXPECT_TRUE(s.shows("Press any key to continue\r\n", 10s, before_fg)) << "the waiting line was not shown again";
    ASSERT_TRUE(s.echo_is(false));
    s.type("@");
    ASSERT_TRUE(s.shows("Done\r\n"));
    EXPECT_EQ(s.status(), 0);
    EXPECT_TRUE(s.settings_as_before());
    EXPECT_EQ(s.screen.find_first_of("%@"), std::string::npos) << "a key was echoed";
}

// With Ctrl-C ignored by the caller (trap '' INT), Ctrl-C changes nothing,
// at the key wait or while a name is typed.
TEST(Terminal, IgnoredInterruptStaysIgnored)
{
    Session s(Session::interrupt_ignored);
    ASSERT_TRUE(s.waits_at_banner());
    s.type("\x03");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.screen.find("Input the SDTS ldef.ddf module."), std::string::npos) << "Ctrl-C ended the wait";
    s.type("k");
    ASSERT_TRUE(s.shows("for example: c:\\7018ldef.ddf\r\n\r\n"));
    ASSERT_TRUE(s.echo_is(!line_editing));
    s.type("0001");
    ASSERT_TRUE(s.shows("0001"));
    s.type("\x03");
    std::this_thread::sleep_for(200ms);
    s.type("ldef.ddf\r0001cel0.ddf\rout.tga\r");
    ASSERT_TRUE(s.shows("ncols is:  2\r\nPress any key to continue\r\n")) << s.screen;
    ASSERT_TRUE(s.echo_is(false));
    s.type("k");
    ASSERT_TRUE(s.shows("Done\r\n"));
    EXPECT_EQ(s.status(), 0);
    EXPECT_TRUE(s.settings_as_before());
    EXPECT_EQ(read_file(s.dir / "out.tga").size(), 18u + 12u);
}

// Ctrl-D at a name prompt ends the run; its message starts a line of its own.
TEST(Terminal, CtrlDAtAPromptEndsTheLine)
{
    Session s;
    ASSERT_TRUE(s.waits_at_banner());
    s.type("k");
    const std::string prompt = "for example: c:\\7018ldef.ddf\r\n\r\n";
    ASSERT_TRUE(s.shows(prompt));
    ASSERT_TRUE(s.echo_is(!line_editing));
    s.type("\x04");
    const std::string message = "quorvel: standard input ended while waiting for the name of the layer-definition module";
    ASSERT_TRUE(s.shows(message)) << s.screen;
    EXPECT_EQ(s.status(), 1);
    std::size_t after_prompt = s.screen.find(prompt) + prompt.size();
    std::string between = s.screen.substr(after_prompt, s.screen.find(message) - after_prompt);
    EXPECT_TRUE(!between.empty() && between.back() == '\n') << "the message went on the prompt's line after \""
                                                            << between << '"';
    EXPECT_TRUE(s.settings_as_before());
}

// An arrow or function key is one key: the bytes of its escape sequence end
// the wait together, and what is typed after them is the next answer.
TEST(Terminal, EscapeSequencesAreOneKey)
{
    struct Case {
        const char* name;
        std::string keys;
    } cases[] = {
        {"Up", "\x1b[A"},
        {"Right, application mode", "\x1bOC"},
        {"F1", "\x1bOP"},
        {"F5", "\x1b[15~"},
        {"Ctrl-Left", "\x1b[1;5D"},
        {"F1 at the Linux console", "\x1b[[A"},
        {"Alt-x", "\x1bx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(s.waits_at_banner());
        // The name typed straight after the key, in the same write.
        s.type(c.keys + "0001ldef.ddf\n");
        ASSERT_TRUE(s.shows("ncols is:  2\r\n")) << s.screen;
        EXPECT_EQ(s.screen.find("Cannot open"), std::string::npos);
        s.type("0001cel0.ddf\nout.tga\n");
        ASSERT_TRUE(s.shows("Press any key to continue\r\n", 10s));
        ASSERT_TRUE(s.echo_is(false));
        s.type(c.keys);
        ASSERT_TRUE(s.shows("Done\r\n"));
        EXPECT_EQ(s.status(), 0);
        EXPECT_EQ(s.left_unread(), "") << "part of the key was left for the shell";
        EXPECT_EQ(s.screen.find("Cannot open"), std::string::npos);
    }
}

// Escape alone ends the wait once no sequence follows it; a name typed a
// moment later is the next answer, whole.
TEST(Terminal, EscapeAloneIsAKey)
{
    Session s;
    ASSERT_TRUE(s.waits_at_banner());
    s.type("\x1b");
    ASSERT_TRUE(s.shows("Input the SDTS ldef.ddf module."));
    std::this_thread::sleep_for(100ms); // typed a moment later
    s.type("0001ldef.ddf\n");
    ASSERT_TRUE(s.shows("ncols is:  2\r\n")) << s.screen;
    EXPECT_EQ(s.screen.find("Cannot open"), std::string::npos);
}

// At a terminal the names are edited: Tab completes a file name and adds no
// space, Up brings a refused name back to mend, a completed ~/ name opens.
TEST(Terminal, NamesAreEditedAtATerminal)
{
    if (!line_editing)
        GTEST_SKIP() << "built without line editing (libedit not found, or QUORVEL_LINE_EDITING=OFF)";
    // A ~/ name leads to the user's home folder, as the editor's completion
    // finds it; a folder of the test's own is made there for the image.
    const passwd* user = getpwuid(getuid());
    std::string home = user && user->pw_dir ? user->pw_dir : "";
    std::string images = home + "/quorvel-test-images-XXXXXX";
    if (home.empty() || !mkdtemp(images.data()))
        GTEST_SKIP() << "no home folder to make a test folder in for a ~/ name";
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{images};
    std::string images_name = images.substr(home.size() + 1);
    Session s;
    ASSERT_TRUE(s.waits_at_banner());
    s.type("k");
    // The editor has the terminal (no echo of its own) once it reads; what is
    // typed before that is the terminal's line editing, not the editor's.
    ASSERT_TRUE(s.shows("for example: c:\\7018ldef.ddf\r\n\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("0001l\t\r");
    ASSERT_TRUE(s.shows("ncols is:  2\r\n")) << s.screen;
    EXPECT_EQ(s.screen.find("Cannot open"), std::string::npos) << "Tab did not complete the name, or added a space";
    ASSERT_TRUE(s.shows("for example: c:\\7018cel0.ddf\r\n\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("0001cel0.ddx\r");
    ASSERT_TRUE(s.shows("**Cannot open0001cel0.ddx**\r\nPlease try again.\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("\x1b[A\x7f" "f\r");
    ASSERT_TRUE(s.shows("max_elevation is:  40")) << s.screen;
    ASSERT_TRUE(s.shows("for example: a:\\outfile.tga\r\n\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("~/" + images_name.substr(0, images_name.size() - 3) + "\t");
    // The editor writes the rest of the name after the part typed.
    ASSERT_TRUE(s.shows(images_name.substr(images_name.size() - 3) + "/")) << s.screen;
    s.type("out.tga\r");
    ASSERT_TRUE(s.shows("Press any key to continue\r\n")) << s.screen;
    EXPECT_EQ(s.screen.find("Cannot open", s.screen.find("Input the name of the output")), std::string::npos)
        << s.screen;
    ASSERT_TRUE(s.echo_is(false));
    s.type("k");
    ASSERT_TRUE(s.shows("Done\r\n"));
    EXPECT_EQ(s.status(), 0);
    EXPECT_TRUE(s.settings_as_before());
    EXPECT_EQ(read_file(images + "/out.tga").size(), 18u + 12u);
}

// A name is the whole line: Tab completes into a folder whose name has a
// space, and on inside it, with nothing quoted.
TEST(Terminal, CompletionIntoAFolderWithASpace)
{
    if (!line_editing)
        GTEST_SKIP() << "built without line editing (libedit not found, or QUORVEL_LINE_EDITING=OFF)";
    Session s;
    std::filesystem::create_directory(s.dir.path / "with space");
    std::filesystem::copy_file(s.dir / "0001ldef.ddf", s.dir.path / "with space" / "0001ldef.ddf");
    ASSERT_TRUE(s.waits_at_banner());
    s.type("k");
    ASSERT_TRUE(s.shows("for example: c:\\7018ldef.ddf\r\n\r\n"));
    ASSERT_TRUE(s.echo_is(false));
    s.type("wi\t");
    ASSERT_TRUE(s.shows("th space/")) << s.screen;
    s.type("0001l\t");
    ASSERT_TRUE(s.shows("def.ddf")) << s.screen;
    s.type("\r");
    ASSERT_TRUE(s.shows("ncols is:  2\r\n")) << s.screen;
    EXPECT_EQ(s.screen.find("Cannot open"), std::string::npos) << s.screen;
}

// Ctrl-C while a name is typed ends the program with the terminal as it was.
TEST(Terminal, CtrlCWhileTypingANameGivesTheTerminalBack)
{
    Session s;
    ASSERT_TRUE(s.waits_at_banner());
    s.type("k");
    ASSERT_TRUE(s.shows("for example: c:\\7018ldef.ddf\r\n\r\n"));
    if (line_editing) {
        ASSERT_TRUE(s.echo_is(false)) << "the editor does not have the terminal";
    }
    s.type("0001");
    ASSERT_TRUE(s.shows("0001"));
    s.type("\x03");
    EXPECT_EQ(s.status(), 128 + SIGINT);
    EXPECT_TRUE(s.settings_as_before());
}

// With standard output going to a log, the names are read as typed: the
// terminal shows them, the log never holds them, Tab is part of the name.
TEST(Terminal, OutputToALogReadsNamesAsTyped)
{
    Session s(Session::output_to_log);
    ASSERT_TRUE(s.echo_is(false)) << "no single-key wait at the banner";
    s.type("k");
    ASSERT_TRUE(s.echo_is(true));
    s.type("0001l\t\n0001ldef.ddf\n0001cel0.ddf\nout.tga\n");
    ASSERT_TRUE(s.shows("out.tga\r\n"));
    ASSERT_TRUE(s.echo_is(false)) << "no single-key wait at the end";
    s.type("k");
    EXPECT_EQ(s.status(), 0);
    std::string log = read_file(s.dir / "log");
    EXPECT_NE(log.find("**Cannot open0001l\t**"), std::string::npos) << "a Tab in a name read as typed";
    EXPECT_EQ(log.find("0001ldef.ddf\n"), std::string::npos) << "the typed name landed in the log";
    EXPECT_NE(log.find("Done\n"), std::string::npos);
    EXPECT_NE(s.screen.find("0001cel0.ddf\r\n"), std::string::npos) << "the typed name is not on the screen";
}
#endif
