#include "cli/bundles/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Base64, TolerantDecodingTable) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nullopt: not base64
    };
    const Case cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        // Line breaks, blanks and stray characters are skipped, url-safe letters too.
        {"QU\nJD\r\n RE\tVG", "ABCDEF"},
        {"Q*U!J\"D", "ABC"},
        {"Q-U_JD", "ABC"},
        {"QU\xc3\xa9JD", "ABC"},
        // A "=" that cannot end a group is skipped.
        {"=QUJD", "ABC"},
        {"Q=UJD", "ABC"},
        {"QQ=x=", "A\x0c"},  // the "x" continues the group that "QQx=" ends
        // Padding ends the data: what follows is ignored.
        {"QQ==QUJD", "A"},
        {"QUI=QUJD", "AB"},
        {"QQ=\n=", "A"},
        {"QUJD====", "ABC"},
        // Input that ends inside a group.
        {"Q", std::nullopt},
        {"QUJDQ", std::nullopt},
        {"QQ", std::nullopt},
        {"QUI", std::nullopt},
        {"QQ=", std::nullopt},
        {"QQ\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            EXPECT_EQ(as_text(base64_decode(c.text)), *c.bytes);
            EXPECT_EQ(base64_decoded_size(c.text), c.bytes->size());
        } else {
            EXPECT_THROW(base64_decode(c.text), base64_error);
        }
    }
    // The size of a refused text counts what its last partial group would carry.
    EXPECT_EQ(base64_decoded_size("Q"), 0u);
    EXPECT_EQ(base64_decoded_size("QQ"), 1u);
    EXPECT_EQ(base64_decoded_size("QUJDQUI"), 5u);
}

TEST(Base64, EncodesStandardVectorsAndRoundTripsThroughJunk) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(Bytes(plain.begin(), plain.end())), encoded);
        EXPECT_EQ(as_text(base64_decode(encoded)), plain);
    }
    for (std::size_t n : {1u, 2u, 3u, 100u, 1000u, 4097u}) {
        const Bytes data = test::random_bytes(n, static_cast<unsigned>(n));
        const std::string encoded = base64_encode(data);
        std::string wrapped;  // line breaks every 76 characters, as mail encoders write it
        for (std::size_t i = 0; i < encoded.size(); i += 76)
            wrapped += encoded.substr(i, 76) + "\r\n";
        EXPECT_EQ(base64_decode(wrapped), data) << n;
        EXPECT_EQ(base64_decoded_size(wrapped), n);
    }
}

TEST(Base64, JsonEscapesAreResolvedBeforeDecoding) {
    const auto decode = [](std::string_view raw) {
        return as_text(base64_decode(Base64Text{raw, true}));
    };
    EXPECT_EQ(decode(R"(QU\nJD)"), "ABC");  // an escaped line break, not the letter n
    EXPECT_EQ(decode(R"(QU\r\nJD\t)"), "ABC");
    EXPECT_EQ(decode(R"(\u0051UJD)"), "ABC");   // \u0051 is the letter Q
    EXPECT_EQ(decode(R"(QU\u00e9JD)"), "ABC");  // a non-ASCII character is skipped
    EXPECT_EQ(decode(R"(QUJ\/)"), as_text(base64_decode("QUJ/")));
    EXPECT_EQ(decode(R"(QUI\u003d)"), "AB");  // an escaped "=" pads
    EXPECT_EQ(base64_decoded_size(Base64Text{R"(QU\nJD)", true}), 3u);
    EXPECT_THROW(decode(R"(QU\xJD)"), base64_error);
    EXPECT_THROW(decode(R"(QUJD\u00)"), base64_error);
    EXPECT_THROW(decode(R"(QUJD\)"), base64_error);
}

}  // namespace
}  // namespace ssd
