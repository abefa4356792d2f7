// `kvx describe [PROFILE] [--text]`: loads the profile (the built-in headset without one), lets the host install and start the driver
// on it, and prints the driver's view. A printed description exits 0, also after a failed start.
#include "platform/nt/Clock.h"
#include "sim/Profile.h"
#include "tools/DriverSession.h"
#include "tools/JsonPrinter.h"
#include "tools/Kvx.h"
#include "tools/OptionTable.h"
#include "tools/StreamCommand.h"
#include "tools/TextPrinter.h"

namespace kvx {

int RunDescribe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::string profile;
    bool text = false;
    for (const std::string& a : args) {
        if (const Option* option = FindOption("describe", a)) {
            if (text) {
                err << "usage: " << CommandUsage("describe") << "; " << RepeatRefusal(*option) << "\n";
                return EXIT_USAGE;
            }
            text = true;  // --text, its one option
        } else if (!a.empty() && a[0] != '-' && profile.empty()) {
            profile = a;
        } else {
            err << "usage: " << CommandUsage("describe") << "; unexpected argument \"" << a << "\""
                << OtherCommandsText("describe", a) << "\n";
            return EXIT_USAGE;
        }
    }
    std::string error;
    // No profile: the built-in headset that `kvx play` and `kvx record` use.
    std::unique_ptr<sim::SimDevice> device =
        profile.empty() ? sim::ParseProfile(BuiltInHeadsetProfile(), ".", &error) : sim::LoadProfile(profile, &error);
    if (device == nullptr) {
        // The loader's message is one line naming the file and the fault.
        err << "kvx describe: " << (error.empty() ? profile + ": cannot load" : error) << ProfileHint(profile) << "\n";
        return EXIT_USAGE;
    }
    // Always on virtual time: a busy machine must not time out the driver's control requests.
    platform::SetRealTime(false);
    const Description description = DescribeDevice(std::move(device));
    out << (text ? PrintText(description) : PrintJson(description));
    return EXIT_OK;
}

}  // namespace kvx
