// The two driver images as the product ships them: the WAN miniport with its
// frame, line layers and driver base, and the port driver with the driver
// base alone. Each loads on a machine with the maintenance driver and the
// device directory, runs a while and unloads without a verifier report.
#include "platform/machine.h"
#include "platform/ovad.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ImageCase {
    const char* path;
    const char* name;
    const char* registryPath;
};

const ImageCase kImages[] = {
    {TELBRIX_IMAGE_PATH, "telbrix", "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Telbrix"},
    {SARNEL_IMAGE_PATH, "sarnel", "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel"},
};

} // namespace

TEST(DriverImagesAsBuilt, LoadAndUnloadClean) {
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        {
            platform::Machine m(c.name);
            m.installQalvern();
            platform::installOvad(m);
            platform::DriverImage* image = m.loadImage(c.path, c.name, c.registryPath);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->entryStatus, STATUS_SUCCESS);
            platform::Scheduler::instance().runFor(50);
            EXPECT_EQ(m.unloadImage(image), std::vector<std::string>{});
            platform::uninstallOvad(m);
        }
        EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
    }
}
