#pragma once
// org.freedesktop.systemd1.Manager at /org/freedesktop/systemd1 as far as a warden asks it:
// StartTransientUnit for a scope of the caller's own processes (process 0 being the caller), its
// job reported done or failed by JobRemoved. Anything else it is asked (another method, a property
// or mode it does not know, an auxiliary unit, another user's process) it refuses as the real one
// refuses what it cannot do. It can also be told to misbehave, for the tests of a warden that must
// not trust it.

#include <QDBusVirtualObject>

#include <optional>
#include <string_view>

namespace pelko::servicemanager {

enum class Misbehaviour {
    none,
    neverAnswers,     // takes StartTransientUnit and says nothing, ever
    movesNothing,     // answers, and reports the job done, having made nothing
    doneBeforeReply,  // reports the job done before it answers, having made nothing
    leavesBounds,     // makes the scope and moves the processes, but bounds nothing
    handsDownNoCpu,   // makes the scope and bounds it, but with no CPU controller: no bound on CPUs
    floodsOtherJobs,  // ends many other units' jobs with long results before it answers, then serves
};
// By its name on the command line ("never-answers", "moves-nothing", "done-before-reply",
// "leaves-bounds", "hands-down-no-cpu", "floods-other-jobs").
std::optional<Misbehaviour> misbehaviourNamed(std::string_view name);

class ServiceManagerStandIn : public QDBusVirtualObject {
public:
    static constexpr const char* path = "/org/freedesktop/systemd1";

    explicit ServiceManagerStandIn(Misbehaviour misbehaviour = Misbehaviour::none)
        : m_misbehaviour(misbehaviour) {}

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    Misbehaviour m_misbehaviour;
    uint m_lastJob = 0;
};

}  // namespace pelko::servicemanager
