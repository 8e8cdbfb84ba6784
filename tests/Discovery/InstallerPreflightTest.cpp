#include "Discovery/InstallerPreflight.h"

#include <gtest/gtest.h>

TEST(InstallerPreflight, RecognisesCertificateProblems)
{
    const std::pair<const char *, bool> cases[] = {
        {"CSSMERR_TP_CERT_EXPIRED", true},
        {"the Expired ... signing Certificate", true},
        {"certificate is fine", false},
        {"\"Install macOS\" can't be verified.", true},
        {"It cannot be verified", true},
        {"couldn't be verified", true},
        {"is damaged and can't be used to install macOS", true},
        {"a sealed resource is missing or invalid", false},
        {"", false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(InstallerPreflight::isCertificateProblem(QString::fromUtf8(text)), expected) << text;
}
