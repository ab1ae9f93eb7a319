/*
 * Runs the company-server tool as a child process and tests it from outside, by its exit codes,
 * its output and its replies over HTTPS. ToolProcess starts the tool with both output streams on
 * pipes, and its waits for a line or for the end have time limits, so a hung tool fails a test
 * instead of blocking it. The fixture first has the tool make its own TLS files, which the later
 * runs are then given. The demo test plays the client against the running tool and follows each
 * step in the lines it prints.
 */
#include "CompanyServer.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace companyservertest;
using namespace std::chrono_literals;

namespace {

// The company-server tool run as a child process, its output read through pipes with time limits.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& Arguments)
    {
        // Close-on-exec keeps these descriptors out of the tool: after exec it has just the two
        // copies that dup2 makes, as dup2 does not pass the flag on.
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Built before the fork: the child may only make async-signal-safe calls.
        std::vector<char*> argv { const_cast<char*>(COMPANY_SERVER_TOOL) };
        for (const auto& argument : Arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork");
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execv(COMPANY_SERVER_TOOL, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent's write ends are closed by now. While one stayed open, read could never
        // report the end of the output, and Errors relies on that.
        stdoutPipe = out[0];
        stderrPipe = err[0];
    }

    ~ToolProcess()
    {
        // Once Wait has collected the process its pid may belong to another one, so it is
        // signalled only while not yet collected. The waitpid after the kill leaves no zombie
        // behind.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(stdoutPipe);
        ::close(stderrPipe);
    }

    // The first line of standard output from now on that contains Text; empty after Timeout.
    std::string LineContaining(const std::string& Text, std::chrono::milliseconds Timeout)
    {
        // Fixed once for the whole call, so a tool that keeps printing other lines cannot stretch
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            // Complete lines already read are used up before the pipe is waited on. With "a\nb\nc"
            // pending and b wanted, a is passed over, b is returned, and c stays until the rest of
            // its line arrives.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                output += line + "\n";
                if (line.find(Text) != std::string::npos)
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait { stdoutPipe, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char buffer[4096];
            const ssize_t got = ::read(stdoutPipe, buffer, sizeof buffer);
            if (got <= 0)
                return {};
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // The exit status, or -1 when the process has not ended within Timeout.
    int Wait(std::chrono::milliseconds Timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + Timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                // Death by a signal is given as 128 plus its number, as shells do: SIGTERM, 15,
                // gives 143 and cannot be taken for a normal exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    void Signal(int Number) { ::kill(pid, Number); }

    // What the tool wrote to standard error; after it has ended.
    std::string Errors()
    {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // Reads up to the end of the pipe, so it would block while the tool still runs.
        while ((got = ::read(stderrPipe, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

    const std::string& Output() const { return output; }

private:
    pid_t pid = -1;
    bool exited = false;
    int stdoutPipe = -1;
    int stderrPipe = -1;
    // Output read but not yet split into lines; it carries over from one LineContaining call to
    // the next.
    std::string pending;
    // The lines already passed over or returned, kept for failure messages.
    std::string output;
};

class CompanyServerToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path()
            / ("company-server-tool-test-" + std::to_string(::getpid()));
        ToolProcess makeTls({ "--make-tls", (folder / "tls").string() });
        ASSERT_EQ(makeTls.Wait(30s), 0) << makeTls.Errors();
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string TlsFolder() const { return (folder / "tls").string(); }

    std::filesystem::path folder;
};

TEST_F(CompanyServerToolTest, ListensOffLoopbackOnlyWhenAllowed)
{
    // The exit code tells the two failures apart: 2 when the address is refused outright, 1 when
    // the option is accepted and listening then fails.
    const struct {
        const char* Name;
        std::vector<std::string> Extra;
        int Exit;
        std::string Says;
    } cases[] = {
        { "refused", {}, 2, "--allow-remote" },
        // Allowed, it goes on to listen, which fails on an address that is not the machine's.
        { "allowed", { "--allow-remote" }, 1, "192.0.2.10" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments
            = { "--port", "0", "--tls-dir", TlsFolder(), "--bind", "192.0.2.10" };
        arguments.insert(arguments.end(), c.Extra.begin(), c.Extra.end());
        ToolProcess tool(arguments);
        EXPECT_EQ(tool.Wait(10s), c.Exit);
        EXPECT_NE(tool.Errors().find(c.Says), std::string::npos);
    }
}

TEST_F(CompanyServerToolTest, DemoQueuesDocumentsForPollingKeysAndReportsWhatComesBack)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string caFile = companyserver::TlsFilesIn(TlsFolder()).CaFile;
    // Port 0 lets the system pick a free port, so the address has to be read from the line the
    // tool prints once it listens.
    ToolProcess tool(
        { "--port", "0", "--tls-dir", TlsFolder(), "--demo-password", "demo-2026", "--demo-interval", "1" });
    const std::string started = tool.LineContaining("https://127.0.0.1:", 10s);
    ASSERT_FALSE(started.empty()) << tool.Output();
    const std::string baseUrl = started.substr(started.find("https://"));

    // The first poll registers the key; a document for it follows within the interval.
    EXPECT_EQ(FetchOnce(caFile, baseUrl + PollTarget("5150")).Body.rfind("Idle\r\n", 0), 0u);
    std::string document;
    // Up to 50 polls 100 ms apart give the tool about 5 s, against a demo interval of 1 s.
    for (int i = 0; i < 50 && document.empty(); ++i) {
        const std::string body = FetchOnce(caFile, baseUrl + PollTarget("5150")).Body;
        if (body.rfind("FORSIGNING\r\n", 0) == 0)
            document = body;
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(document.empty()) << tool.Output();
    // 12 is the length of "FORSIGNING\r\n", ten letters and two line-end characters. The document
    // runs from there to the next CR LF, and what follows must be the password line.
    const std::size_t dataEnd = document.find("\r\n", 12);
    const std::string data = document.substr(12, dataEnd - 12);
    EXPECT_EQ(document.substr(dataEnd), "\r\ndemo-2026\r\n");
    EXPECT_NE(data.find(" № 1 від "), std::string::npos) << data;
    // LineContaining uses up the lines it passes over, so these checks have to follow the order in
    // which the tool prints.
    EXPECT_NE(tool.LineContaining("Документ передано на підпис (ключ 5150): " + data, 5s), "")
        << tool.Output();

    const demokey::Issued ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Демонстраційний ЦСК");
    const demokey::Issued signer = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
    // The document arrived in UTF-8 but is signed as windows-1251 bytes, the form in which the
    // signature is verified.
    const std::string signature = SignaturePostBody(signer, cp1251::FromUtf8(data));
    EXPECT_EQ(FetchOnce(caFile, baseUrl + SignatureTarget("5150"), &signature).Status, 200);
    EXPECT_NE(tool.LineContaining("Підпис отримано і перевірено (ключ 5150", 5s), "") << tool.Output();

    const std::string report = ErrorReportBody("Ключ не знайдено");
    EXPECT_EQ(FetchOnce(caFile, baseUrl + ErrorTarget("5150"), &report).Status, 200);
    EXPECT_NE(tool.LineContaining("Клієнт повідомив про помилку (ключ 5150): Ключ не знайдено", 5s), "")
        << tool.Output();

    tool.Signal(SIGTERM);
    // Zero shows that the tool caught SIGTERM and ended by itself; killed by it, Wait would return
    // 143.
    EXPECT_EQ(tool.Wait(10s), 0);
    curl_global_cleanup();
}

} // namespace
