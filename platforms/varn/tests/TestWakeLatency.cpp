// The CPU wake-up latency request: taken on the first hold, written as a
// 32-bit zero, withdrawn after its grace period and taken again by the next
// hold; a file that cannot be opened leaves it unavailable without an error;
// evaluations on a CPU device take it.

#include "VarnTestSupport.h"
#include "VarnWakeLatency.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace RaduVO;

namespace {

/** Waits up to five seconds for the request to be withdrawn. */
bool withdrawnWithin5s(const VarnWakeLatency& request) {
    for (int i = 0; i < 500 && request.isHeld(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !request.isHeld();
}

TEST(WakeLatencyTest, TakenWrittenWithdrawnAndTakenAgain) {
    char path[] = "/tmp/varnWakeLatencyXXXXXX";
    const int descriptor = mkstemp(path);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    {
        VarnWakeLatency request(path, std::chrono::milliseconds(30));
        EXPECT_FALSE(request.isHeld());
        request.hold();
        EXPECT_TRUE(request.isHeld());
        EXPECT_TRUE(request.isAvailable());
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string(sizeof(std::int32_t), '\0'), written);
        EXPECT_TRUE(withdrawnWithin5s(request));
        request.hold();
        EXPECT_TRUE(request.isHeld());
        EXPECT_TRUE(withdrawnWithin5s(request));
    }
    std::remove(path);
}

TEST(WakeLatencyTest, UnopenableFileIsNotAnError) {
    VarnWakeLatency request("/nonexistent-directory/cpu_dma_latency", std::chrono::milliseconds(30));
    EXPECT_NO_THROW(request.hold());
    EXPECT_FALSE(request.isHeld());
    EXPECT_FALSE(request.isAvailable());
    EXPECT_NO_THROW(request.hold());
    EXPECT_FALSE(request.isHeld());
}

TEST(WakeLatencyTest, EvaluationsOnACpuDeviceHoldTheRequest) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1000.0);
    system.addForce(bond);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform());
    if (!VarnTest::deviceContext(context).getIsCPU())
        GTEST_SKIP() << "not a CPU device";
    context.setPositions({Vec3(0, 0, 0), Vec3(0.12, 0, 0)});
    context.getForces();
    VarnWakeLatency& request = VarnWakeLatency::instance();
    if (!request.isAvailable())
        GTEST_SKIP() << "the CPU latency interface cannot be written by this process";
    // Withdrawn after 100 ms without an evaluation: wait for that, then evaluate again.
    EXPECT_TRUE(withdrawnWithin5s(request));
    context.getForces();
    EXPECT_TRUE(request.isHeld());
}

} // namespace
