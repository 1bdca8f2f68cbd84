// The batch steps and their meaning in this guest.
#include "peers/guest/BatchRunner.h"

#include "peers/guest/CommandRunner.h"
#include "peers/guest/Guest.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/ScreenCapture.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace pelko::guest {

namespace {

// Lower-cases the text and drops underscores, hyphens and spaces, so "double_click",
// "Double-Click" and "doubleClick" all become "doubleclick", the form runStep compares with. The
// cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string folded(const std::string& text) {
    std::string result;
    for (char c : text)
        if (c != '_' && c != '-' && c != ' ')
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return result;
}

}  // namespace

// Hands each action to runStep and turns what it throws into a failed step, so a failing step does
// not make this method throw. If the third of five actions fails, stepsTotal is 5, stepsCompleted
// is 2 and steps holds three entries, the last with the error.
kit::BatchResponse BatchRunner::run(const kit::BatchRequest& request) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Without maxBatchTimeoutMs the batch as a whole has no time limit; the waits in runStep still
    // have their own.
    const auto limit = request.options && request.options->maxBatchTimeoutMs
                           ? std::optional(std::chrono::milliseconds(*request.options->maxBatchTimeoutMs))
                           : std::nullopt;
    kit::BatchResponse response;
    response.stepsTotal = static_cast<std::int64_t>(request.actions.size());
    response.success = true;
    for (std::size_t i = 0; i < request.actions.size(); ++i) {
        const auto& step = request.actions[i];
        kit::BatchStepResult result;
        result.index = static_cast<std::int64_t>(i);
        result.type = step.type;
        const auto stepStarted = Clock::now();
        try {
            // The limit is looked at only between steps and does not interrupt one that runs. With
            // a limit of 1000 ms, a step begun at 900 ms may take 5 s and still succeed; the next
            // one then fails here, and is recorded like any other failed step because the throw is
            // inside the try.
            if (limit && Clock::now() - started > *limit)
                throw GuestError("The batch ran out of time before this step.");
            result.heuristic = runStep(step, result.screenshot);
            result.success = true;
        } catch (const std::exception& error) {
            result.success = false;
            result.error = error.what();
        }
        result.durationMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stepStarted).count();
        // The step is added before the loop can break, so the failed one is reported too.
        response.steps.push_back(result);
        if (!result.success) {
            response.success = false;
            break;
        }
        ++response.stepsCompleted;
    }
    // The end state is gathered after a failure as well. A missing scale means no picture, while
    // the display is still described, at scale 1.0.
    const auto scale = request.options ? request.options->screenshotScale : std::nullopt;
    m_guest.withDesktop([&](GuestDesktop& desktop) {
        response.elements = desktop.elements();
        response.display = ScreenCapture::display(desktop, scale.value_or(1.0));
        if (scale)
            response.screenshot = ScreenCapture::pngBase64(desktop.render(), std::clamp(*scale, 0.05, 4.0));
    });
    return response;
}

// Compares the folded type with each group of spellings in turn; the group that matches carries
// out the step and returns. The screenshot parameter is the step's own result field, filled only
// by a screenshot step.
std::optional<std::string> BatchRunner::runStep(const kit::BatchAction& step,
                                                std::optional<std::string>& screenshot) {
    const std::string type = folded(step.type);
    const auto front = kit::AXTarget::front();
    // Steps that name no app act on the front one.
    const auto appTarget = step.app ? kit::AXTarget::app(*step.app) : front;
    if (type == "click" || type == "doubleclick" || type == "rightclick" || type == "move" ||
        type == "drag" || type == "scroll" || type == "mousedown" || type == "mouseup") {
        GuestDesktop::PointerEvent event;
        event.action = step.action.value_or(step.type);
        event.x = step.x;
        event.y = step.y;
        event.button = step.button.value_or("left");
        event.label = step.label;
        event.endX = step.endX;
        event.endY = step.endY;
        // A scroll goes from y to endY: y 100 and endY 250 give a delta of 150, and a missing y
        // counts as 0. Without endY the delta is 66.
        if (type == "scroll")
            event.deltaY = step.endY ? *step.endY - step.y.value_or(0) : 3 * 22.0;
        m_guest.withDesktop([&](GuestDesktop& d) { d.pointerEvent(event); });
        return step.label ? std::optional<std::string>("label") : std::nullopt;
    }
    if (type == "type" || type == "typetext") {
        if (!step.text && !step.value)
            throw GuestError("A type step needs \"text\".");
        m_guest.withDesktop([&](GuestDesktop& d) {
            // A label or role makes the step press that element before the keyboard input is sent;
            // with neither, the input goes in directly. When both text and value are given, text
            // is typed.
            if (step.label || step.role)
                d.performAction(appTarget, step.label, step.role, "AXPress");
            d.keyboardInput(step.text ? step.text : step.value, {}, {});
        });
        return std::nullopt;
    }
    if (type == "key" || type == "keys" || type == "hotkey" || type == "press") {
        if (!step.keys && !step.text)
            throw GuestError("A key step needs \"keys\".");
        const auto keys = step.keys.value_or(std::vector<std::string>{*step.text});
        m_guest.withDesktop([&](GuestDesktop& d) {
            d.keyboardInput(std::nullopt, keys, step.modifiers.value_or(std::vector<std::string>{}));
        });
        return std::nullopt;
    }
    if (type == "launch" || type == "activate" || type == "quit") {
        // An explicit bundleId wins over the app's name. The throw is an operand of the
        // conditional, so a step with neither stops before the desktop is touched.
        const std::string bundleId =
            step.bundleId ? *step.bundleId
            : step.app    ? GuestDesktop::bundleIdForName(*step.app)
                          : throw GuestError("An application step needs \"bundleId\" or \"app\".");
        m_guest.withDesktop([&](GuestDesktop& d) {
            if (type == "launch")
                d.launch(bundleId);
            else if (type == "activate")
                d.activate(bundleId);
            else
                d.quit(bundleId);
        });
        return std::nullopt;
    }
    if (type == "wait" || type == "sleep") {
        // The pause is 500 ms unless ms says otherwise, and is held between 0 and 60,000 ms, so a
        // negative value does not wait at all.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::clamp<std::int64_t>(step.ms.value_or(500), 0, maxWaitMs)));
        return std::nullopt;
    }
    if (type == "waitfor" || type == "waitforelement") {
        if (!step.label)
            throw GuestError("A waitFor step needs \"label\".");
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp<std::int64_t>(
                                                   step.timeoutMs.value_or(defaultWaitForMs), 0, maxWaitMs));
        // Looks first and checks the deadline afterwards, so even a timeoutMs of 0 gets one look.
        // Each look is a withDesktop call of its own with the 50 ms sleep outside it, which leaves
        // the desktop free to change in between.
        for (;;) {
            if (m_guest.withDesktop([&](GuestDesktop& d) { return d.hasElement(*step.label, step.role); }))
                return "label-match";
            if (std::chrono::steady_clock::now() >= deadline)
                throw GuestError("No element labelled \"" + *step.label + "\" appeared in time.");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (type == "screenshot") {
        // A step's picture is half size unless full is set; the batch's screenshotScale applies
        // only to the picture of the end state.
        const double scale = step.full.value_or(false) ? 1.0 : 0.5;
        screenshot =
            m_guest.withDesktop([&](GuestDesktop& d) { return ScreenCapture::pngBase64(d.render(), scale); });
        return std::nullopt;
    }
    if (type == "menu" || type == "menuitem") {
        if (!step.path)
            throw GuestError("A menu step needs \"path\".");
        m_guest.withDesktop([&](GuestDesktop& d) { d.triggerMenuItem(appTarget, *step.path); });
        return std::nullopt;
    }
    if (type == "setvalue") {
        if (!step.value)
            throw GuestError("A setValue step needs \"value\".");
        m_guest.withDesktop(
            [&](GuestDesktop& d) { d.setValue(appTarget, step.label, step.role, *step.value); });
        return std::nullopt;
    }
    if (type == "action" || type == "axaction") {
        m_guest.withDesktop([&](GuestDesktop& d) {
            d.performAction(appTarget, step.label, step.role, step.action.value_or("AXPress"));
        });
        return std::nullopt;
    }
    if (type == "exec" || type == "shell") {
        if (!step.command)
            throw GuestError("An exec step needs \"command\".");
        // The command runs outside withDesktop, with the guest's home as its working folder. Its
        // output is dropped on success. Any exit code but 0 fails the step, including the 124 that
        // CommandRunner reports for a command that ran out of time.
        const auto result = CommandRunner::run(*step.command, step.args.value_or(std::vector<std::string>{}),
                                               step.timeout, m_guest.fileSystem().hostHome());
        if (result.exitCode != 0)
            throw GuestError("The command exited with " + std::to_string(result.exitCode) + ": " +
                             result.stderr);
        return std::nullopt;
    }
    throw GuestError("Unknown step type " + step.type + ".");
}

}  // namespace pelko::guest
