// The desktop's wish for less motion, read from the portal's value of GNOME's
// "enable-animations": a boolean, possibly wrapped in D-Bus variants.
#include <gtest/gtest.h>

#include <QDBusVariant>

#include "app/shell/desktop_motion.hpp"

namespace qm {
namespace {

TEST(DesktopMotion, ReducedWhenAnimationsAreOff) {
    EXPECT_EQ(PimMotion::reduceMotionFrom(QVariant(false)), true);
    EXPECT_EQ(PimMotion::reduceMotionFrom(QVariant(true)), false);
    const QVariant wrapped = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(false)))));
    EXPECT_EQ(PimMotion::reduceMotionFrom(wrapped), true);
    // Anything else leaves the animations as they are.
    EXPECT_EQ(PimMotion::reduceMotionFrom(QVariant(QStringLiteral("false"))), std::nullopt);
    EXPECT_EQ(PimMotion::reduceMotionFrom(QVariant(0)), std::nullopt);
    EXPECT_EQ(PimMotion::reduceMotionFrom(QVariant()), std::nullopt);
}

}  // namespace
}  // namespace qm
