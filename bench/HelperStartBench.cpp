// Times PelkoVMHelper's start on an installed VM, from its spawn to "/health" answering on its
// automation socket, against a trivial Qt Widgets program's start in the same run (spawned the
// same way, showing a window and ending once its event loop runs); and the same start of a VM
// whose bundle has a picture of its own ("icon.png", a preset chosen in the icon chooser), which
// the helper shows from launch on. Each helper is then stopped and its saved state discarded, so
// every start boots the VM. "= helperStart.overTrivialQt" is the ratio of the medians
// bench/run-all collects.
// Usage: HelperStartBench [RUNS]
#include "bench/HelperBenchSupport.h"
#include "kit/widgets/IconImage.h"

#include <QImage>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko::bench;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Spawn to exit of the trivial program, ms.
double trivialStart(const HelperHome& home) {
    const auto started = Clock::now();
    runToEnd({buildProgram("TrivialQtWindow").string()}, home.environment(), home.log());
    return microseconds(Clock::now() - started) / 1000;
}

// Lines of the helper's log that mark the steps of its start, in order.
const std::vector<std::pair<const char*, const char*>> milestones = {
    {"VM start begins", "PelkoVMHelper: Starting VM"},
    // The launch's first line: whether the bundle has a picture of its own, or none.
    {"event loop runs", "custom icon"},
    {"the VM runs", "PelkoVMHelper: Posting state 'running'"},
    {"automation socket listens", "HostAPIService: Listening"},
};

// Spawn to the first "/health" answer, ms, and to each milestone's line; the helper is stopped
// before this returns.
double helperStart(const HelperHome& home, const std::filesystem::path& bundle,
                   std::vector<std::vector<double>>* steps = nullptr) {
    double elapsed = 0;
    {
        HelperRun helper(home, {"--vm-bundle", bundle.string()});
        const auto socket = home.automationSocket(bundle.stem().string());
        const auto deadline = helper.started() + std::chrono::seconds(60);
        while (health(socket) < 0) {
            if (Clock::now() > deadline || helper.ended())
                throw std::runtime_error("the helper's automation socket never answered:\n" + helper.tail());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        elapsed = microseconds(Clock::now() - helper.started()) / 1000;
        for (std::size_t i = 0; steps && i < milestones.size(); ++i) {
            const std::string text = milestones[i].second;
            const auto line = helper.waitForLine(
                [&](const std::string& line) { return line.find(text) != std::string::npos; },
                std::chrono::seconds(5));
            steps->resize(milestones.size());
            (*steps)[i].push_back(line ? microseconds(line->readAt - helper.started()) / 1000 : -1);
        }
    }
    // Stopping suspended the VM; the next start boots it again.
    runToEnd({buildProgram("quenby").string(), "discard-suspend", bundle.string()}, home.environment(),
             home.log());
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) try {
    ::signal(SIGPIPE, SIG_IGN);
    const int runs = int(countArgument(argc, argv, 1, 10, "HelperStartBench [RUNS]"));
    HelperHome home;
    const auto bundle = home.makeInstalledVM("Start");
    const auto pictured = home.makeInstalledVM("Pictured");
    using pelko::kit::IconImage;
    if (!IconImage::writePNG(IconImage::scaledToIconSize(QImage(":/presets/icon-quill.png")),
                             pictured / "icon.png"))
        throw std::runtime_error("cannot write the picture of the bundle");
    // One untimed start of each, so all read their libraries from the page cache.
    trivialStart(home);
    helperStart(home, bundle);
    helperStart(home, pictured);

    std::vector<double> trivial, helper, withPicture;
    std::vector<std::vector<double>> steps;
    for (int run = 0; run < runs; ++run) {
        trivial.push_back(trivialStart(home));
        helper.push_back(helperStart(home, bundle, &steps));
        withPicture.push_back(helperStart(home, pictured));
    }
    std::printf("HelperStartBench: %d starts each, %d cores\n", runs,
                int(std::thread::hardware_concurrency()));
    const auto print = [](const char* name, const std::vector<double>& times) {
        std::printf("  %-42s median %7.1f ms   min %7.1f ms   max %7.1f ms\n", name, median(times),
                    *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()));
    };
    print("trivial Qt window, spawn to exit (anchor)", trivial);
    print("PelkoVMHelper, spawn to /health answering", helper);
    print("  the same, the bundle with a picture", withPicture);
    std::printf("  the helper's steps, from its spawn to the log line that marks them:\n");
    for (std::size_t i = 0; i < milestones.size(); ++i)
        std::printf("    %-40s median %7.1f ms\n", milestones[i].first, median(steps[i]));
    figure("helperStart.ms", median(helper));
    figure("helperStart.trivialQt.ms", median(trivial));
    figure("helperStart.picture.ms", median(withPicture));
    figure("helperStart.overTrivialQt", median(helper) / median(trivial));
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "HelperStartBench: %s\n", error.what());
    return 1;
}
