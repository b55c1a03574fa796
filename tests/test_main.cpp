// The tests' main: GoogleTest's, and a note of each skipped test with its
// reason in a folder that ctest prints after every run (the reason is
// otherwise only in the verbose output).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

class SkipNotes : public testing::EmptyTestEventListener {
    std::string reason;

    void OnTestStart(const testing::TestInfo&) override { reason.clear(); }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.skipped() && result.message())
            reason = result.message();
    }

    void OnTestEnd(const testing::TestInfo& test) override
    {
        if (!test.result()->Skipped())
            return;
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::error_code ignored;
        std::filesystem::create_directories(QUORVEL_SKIP_NOTES, ignored);
        std::ofstream note(std::filesystem::path(QUORVEL_SKIP_NOTES) / (name + ".txt"), std::ios::trunc);
        note << "Skipped " << name << ": " << (reason.empty() ? "no reason given" : reason) << '\n';
    }
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new SkipNotes);
    return RUN_ALL_TESTS();
}
