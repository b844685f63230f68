// Cost of the logging statement: a disabled one (the common case: DEBUG and INFO lines with the
// default thresholds) and an enabled one in file mode against a bare fprintf+fflush on the same file.

#include "support/debug-log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string logFile;

// An argument that is expensive to compute, so that evaluating it would show.
const char *describe(int i)
{
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "/home/user/.Tarnwell/Tarnwell.app/file-%d", i);
    return text;
}

void BM_DisabledStatement(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        LOG_DEBUG(LogCategory::kFileOp, "FSCopyPath: copying '%s' (%d)", describe(i), i);
        ++i;
    }
}
BENCHMARK(BM_DisabledStatement);

void BM_EnabledStatementFile(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        LOG_ERROR(LogCategory::kFileOp, "FSCopyPath: copying '%s' (%d)", describe(i), i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatementFile)->Threads(1)->Threads(2)->UseRealTime();

// The floor: the same line text (without the timestamp) printed and flushed, nothing else.
void BM_PlainFprintfFflush(benchmark::State &state)
{
    FILE *out = std::fopen(logFile.c_str(), "a");
    if (!out) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        std::fprintf(out, "(%5d:%5d) [ERROR] bench/log/debug-log.cpp(%d): FSCopyPath: copying '%s' (%d)\n",
            static_cast<int>(getpid()),
            static_cast<int>(static_cast<unsigned long>(pthread_self()) % 100000UL), __LINE__, describe(i),
            i);
        std::fflush(out);
        ++i;
    }
    std::fclose(out);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFprintfFflush)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-bench-log.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    logFile = dir + "/launcher.log";

    // The system's categories in the level file, as an installation with one would have them.
    const std::string levelFile = dir + "/launcher.debug";
    if (FILE *levels = std::fopen(levelFile.c_str(), "w")) {
        std::fputs("launcher_debug=4\nservice_debug=4\nextractor_debug=4\nfile_op_debug=4\n", levels);
        std::fclose(levels);
    }
    if (LogSetup(File, logFile, levelFile, 50, 1) != 0) {
        std::fprintf(stderr, "log set-up failed for %s\n", logFile.c_str());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
