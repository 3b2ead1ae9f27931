// Tests of VirtualModule: what the module answers to each request on the wire, byte arrays, settable values and the record of received packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "sim/module/ModuleFramer.h"
#include "sim/module/VirtualModule.h"

namespace {

using ksim::Bytes;
using ksim::ModuleConfig;
using ksim::VirtualModule;

// Builds the configuration most tests start from. The answers below depend on its values: build
// 1234 comes back as 00 00 04 D2, the features as 80 00 00 01, and heartbeatMs 250 is read back as
// 25 because the get counts tens of ms. The other fields keep ModuleConfig's defaults, and the
// cases rely on those too: the answers come from address 2 and the serial reads 5E ED 00 01.
ModuleConfig TestConfig()
{
    ModuleConfig config;
    config.build = 1234;
    config.protocolFeatures = 0x80000001;
    config.heartbeatMs = 250;
    return config;
}

// What the module sends back for a stream of wire bytes: every answer's wire bytes, back to back.
Bytes Exchange(VirtualModule& module, ksim::ModuleFramer& framer, const Bytes& stream)
{
    // Feeds the stream to the framer one byte at a time and calls handle() only when push()
    // returns a whole packet. Every answer is appended in the order handle() returns them. A
    // caller that passes the same framer on each call can split one request across calls, and the
    // partial bytes wait in the framer until the rest arrives.
    Bytes out;
    for (const uint8_t byte : stream) {
        if (const std::optional<ksim::Packet> packet = framer.push(byte)) {
            for (const ksim::Packet& answer : module.handle(*packet)) {
                const Bytes wire = answer.wire();
                out.insert(out.end(), wire.begin(), wire.end());
            }
        }
    }
    return out;
}

// Uses a fresh framer on every call, so each stream must start at a frame boundary. Any partial
// packet left over at the end is dropped along with the framer.
Bytes Exchange(VirtualModule& module, const Bytes& stream)
{
    ksim::ModuleFramer framer;
    return Exchange(module, framer, stream);
}

// A packet to module 2 with the given payload.
Bytes To2(const Bytes& payload)
{
    // The wire form is the address, then the payload length, then the payload. For example,
    // To2({3, 0x41, 0x20}) gives 02 03 03 41 20.
    return ksim::Packet{0x02, payload}.wire();
}

// One request and its expected reply, each as raw wire bytes, so a case can also hold malformed or
// foreign frames.
struct AnswerCase {
    const char* what;
    Bytes request;  // wire bytes
    Bytes answer;   // wire bytes; empty for no answer
};

TEST(VirtualModule, AnswersEachRequestAsTheModuleDoes)
{
    // These cases show the byte layout the module follows. In the option byte, 0x40 marks a get
    // and 0x80 a set; the answer clears 0x40, so 0x41 becomes 0x01, and turns a set's 0x80 into
    // 0xC0, so 0x82 becomes 0xC2. The index byte carries the request flag 0x20, which the answer
    // drops. An error answer sets 0x80 on the index and puts the error code after it. The case
    // 0x7F with 0x25 gets 28 rather than 29, which shows that the index is checked before the
    // option.
    const AnswerCase cases[] = {
        {"sync", {0xAD, 0x00}, {0x02, 0x00}},
        {"sync burst", {0xAD, 0, 0xAD, 0, 0xAD, 0}, {0x02, 0, 0x02, 0, 0x02, 0}},
        {"force route", {0xAF, 0x01, 0x01}, {}},
        {"build number", To2({0x49, 0xFF}), To2({0x49, 0xFF, 0x00, 0x00, 0x04, 0xD2})},
        {"uei support: get serial", To2({0x49, 1, 3, 9, 0, 0x40}), To2({0x49, 1, 3, 9, 0, 0})},
        {"uei support: set router", To2({0x49, 1, 3, 2, 0, 0x80}), To2({0x49, 1, 3, 2, 0, 0})},
        {"uei support: set serial", To2({0x49, 1, 3, 9, 0, 0x80}), To2({0x49, 1, 3, 9, 0, 12})},
        {"uei support: unknown option", To2({0x49, 1, 3, 63, 0, 0x40}), To2({0x49, 1, 3, 63, 0, 29})},
        {"uei support: unknown index", To2({0x49, 1, 3, 9, 1, 0x40}), To2({0x49, 1, 3, 9, 1, 28})},
        {"uei support: unknown command", To2({0x49, 1, 8, 1, 0, 0x40}), To2({0x49, 1, 8, 1, 0, 28})},
        {"class quantity: system", To2({0x49, 4, 3}), To2({0x49, 4, 3, 1})},
        {"class quantity: i2c", To2({0x49, 4, 8}), To2({0x49, 4, 8, 1})},
        {"class quantity: streams", To2({0x49, 4, 93}), To2({0x49, 4, 93, 1})},
        {"class quantity: none", To2({0x49, 4, 0x0C}), To2({0x49, 4, 0x0C, 0})},
        {"subclass quantity", To2({0x49, 5, 3, 1}), To2({0x49, 5, 3, 1, 0})},
        {"entity group", To2({0x49, 6, 3, 0}), To2({0x49, 6, 3, 0, 0})},
        {"query too short", To2({0x49, 1, 3, 9}), {}},
        {"build query too long", To2({0x49, 0xFF, 0}), {}},
        {"unknown query", To2({0x49, 7}), {}},
        {"bare query command", To2({0x49}), {}},
        {"echo", To2({0x17, 1, 2, 3}), To2({0x17, 1, 2, 3})},
        {"echo of nothing", To2({0x17}), To2({0x17})},
        {"get module address", To2({3, 0x41, 0x20}), To2({3, 0x01, 0, 2})},
        {"get router", To2({3, 0x42, 0x20}), To2({3, 0x02, 0, 0})},
        {"get heartbeat, tens of ms", To2({3, 0x43, 0x20}), To2({3, 0x03, 0, 25})},
        {"get version", To2({3, 0x47, 0x20}), To2({3, 0x07, 0, 0x2B, 0x00, 0x00, 0x05})},
        {"get model", To2({3, 0x48, 0x20}), To2({3, 0x08, 0, 27})},
        {"get serial", To2({3, 0x49, 0x20}), To2({3, 0x09, 0, 0x5E, 0xED, 0x00, 0x01})},
        {"get build", To2({3, 0x6B, 0x20}), To2({3, 0x2B, 0, 0x00, 0x00, 0x04, 0xD2})},
        {"get features", To2({3, 0x6D, 0x20}), To2({3, 0x2D, 0, 0x80, 0x00, 0x00, 0x01})},
        {"get without the request flag", To2({3, 0x41, 0x00}), To2({3, 0x01, 0, 2})},
        {"set router", To2({3, 0x82, 0x20, 4}), To2({3, 0xC2, 0, 4})},
        {"set router odd", To2({3, 0x82, 0x20, 5}), To2({3, 0xC2, 0x80, 13})},
        {"set router without a value", To2({3, 0x82, 0x20}), To2({3, 0xC2, 0x80, 14})},
        {"set router with two bytes", To2({3, 0x82, 0x20, 0, 4}), To2({3, 0xC2, 0x80, 14})},
        {"set read-only serial", To2({3, 0x89, 0x20, 1, 2, 3, 4}), To2({3, 0xC9, 0x80, 12})},
        {"call save", To2({3, 0x8A, 0x20}), To2({3, 0xCA, 0})},
        {"get of a call", To2({3, 0x4A, 0x20}), To2({3, 0x0A, 0x80, 12})},
        {"get unknown option", To2({3, 0x7F, 0x20}), To2({3, 0x3F, 0x80, 29})},
        {"set unknown option", To2({3, 0xBF, 0x20, 0}), To2({3, 0xFF, 0x80, 29})},
        {"get unknown index", To2({3, 0x41, 0x21}), To2({3, 0x01, 0x81, 28})},
        {"unknown index before unknown option", To2({3, 0x7F, 0x25}), To2({3, 0x3F, 0x85, 28})},
        {"unknown uei command: get", To2({5, 0x40, 0x20}), To2({5, 0x00, 0x80, 28})},
        {"unknown uei command: set", To2({0x0C, 0x83, 0x22, 0x7F}), To2({0x0C, 0xC3, 0x82, 28})},
        {"i2c bus that is not there", To2({8, 1, 0xA1, 2, 0}), To2({8, 1, 0xA1, 0, 0x9C})},
        {"loader data without bytes", To2({0x5F, 1}), To2({0x5F, 1, 0})},
        {"heartbeat reply", To2({0, 2}), {}},
        {"empty packet to the module", {0x02, 0x00}, {}},
        {"uei too short", To2({3, 0x41}), {}},
        {"answer-form option", To2({3, 0x01, 0x20}), {}},
        {"other module", {0x04, 0x03, 3, 0x41, 0x20}, {}},
        {"garbage before a request", {0x03, 0xFF, 0x00, 0x02, 0x03, 3, 0x41, 0x20}, To2({3, 0x01, 0, 2})},
        {"bad length, then a sync", {0x02, 0x1D, 0xAD, 0x00}, {0x02, 0x00}},
    };
    // Each case gets a new module, so a set in one case, such as the router, never changes what a
    // later case reads.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualModule module(TestConfig());
        EXPECT_EQ(Exchange(module, c.request), c.answer);
    }
}

// With address 6, even the sync is answered from 6, and a request to address 2 is no longer this
// module's, so it gets nothing. The version 2.15.3 comes back as 02 0F 03 after the leading 2F
// byte.
TEST(VirtualModule, AnswersFromItsOwnAddressAndVersionLayout)
{
    ModuleConfig config = TestConfig();
    config.moduleAddress = 6;
    config.version = "2.15.3";
    VirtualModule module(config);
    EXPECT_EQ(Exchange(module, {0xAD, 0x00}), (Bytes{0x06, 0x00}));
    EXPECT_EQ(Exchange(module, {0x06, 0x03, 3, 0x47, 0x20}), (Bytes{0x06, 0x07, 3, 0x07, 0, 0x2F, 0x02, 0x0F, 0x03}));
    EXPECT_EQ(Exchange(module, To2({3, 0x41, 0x20})), Bytes{});
    EXPECT_EQ(module.heartbeat().wire(), (Bytes{0x06, 0x02, 0x00, 0x00}));
}

// The force-route byte turns routed() on for both 01 and 02, and only 00 turns it off. A heartbeat
// set to 5 reads back as heartbeatMs 50, since the value counts tens of ms. The host's router set
// changes the live value but not config(), which stays as the module was built.
TEST(VirtualModule, KeepsWhatTheHostSets)
{
    VirtualModule module(TestConfig());
    EXPECT_FALSE(module.routed());
    Exchange(module, {0xAF, 0x01, 0x01});
    EXPECT_TRUE(module.routed());
    Exchange(module, {0xAF, 0x01, 0x02});
    EXPECT_TRUE(module.routed());
    Exchange(module, {0xAF, 0x01, 0x00});
    EXPECT_FALSE(module.routed());

    EXPECT_EQ(Exchange(module, To2({3, 0x83, 0x20, 5})), To2({3, 0xC3, 0, 5}));
    EXPECT_EQ(module.heartbeatMs(), 50u);
    EXPECT_EQ(Exchange(module, To2({3, 0x82, 0x20, 8})), To2({3, 0xC2, 0, 8}));
    EXPECT_EQ(module.routerAddress(), 8);
    EXPECT_EQ(Exchange(module, To2({3, 0x42, 0x20})), To2({3, 0x02, 0, 8}));
    EXPECT_EQ(module.config().routerAddress, 0) << "the start-up configuration stays as it was";
}

// A name packet to module 2: 03 option index, bytes, sequence byte.
Bytes NamePacket(uint8_t option, const std::string& bytes, uint8_t sequence)
{
    // Payload: command 3, the option byte, index 0 with the request flag 0x20, the text, and the
    // sequence byte last.
    Bytes payload{3, option, 0x20};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    payload.push_back(sequence);
    return To2(payload);
}

Bytes Text(const std::string& text)
{
    // The characters' bytes, unchanged and with no terminator.
    return Bytes(text.begin(), text.end());
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    // Joins the parts in order into one buffer.
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// With a name of up to 24 bytes, the whole name fits one get answer, and sequence byte 00 closes
// it. Longer names are split into runs.
TEST(VirtualModule, ServesTheNameAsAByteArray)
{
    VirtualModule module(TestConfig());
    EXPECT_EQ(Exchange(module, To2({3, 0x60, 0x20})), To2(Cat({{3, 0x20, 0}, Text("kestrelon-sim"), {0x00}})));

    // 24 + 24 + 2 = 50 bytes, which needs three packets. The first two carry sequence bytes with
    // the high bit set, 0x80 and 0x81, and the last, 0x02, ends the run.
    const std::string a(24, 'a'), b(24, 'b'), c = "cc";
    // The answer comes once, after the last packet of the run.
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, a, 0x80)), Bytes{});
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, b, 0x81)), Bytes{});
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, c, 0x02)), To2({3, 0xE0, 0}));
    // The run is joined in sequence order into a single name.
    EXPECT_EQ(module.name(), a + b + c);
    // Read back as 24, 24 and 2 bytes with sequence bytes 80, 81, 02, in the get's answer form.
    EXPECT_EQ(Exchange(module, To2({3, 0x60, 0x20})),
              Cat({To2(Cat({{3, 0x20, 0}, Text(a), {0x80}})), To2(Cat({{3, 0x20, 0}, Text(b), {0x81}})),
                   To2(Cat({{3, 0x20, 0}, Text(c), {0x02}}))}));

    // Exactly 24 bytes fit one packet.
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, a, 0x00)), To2({3, 0xE0, 0}));
    EXPECT_EQ(Exchange(module, To2({3, 0x60, 0x20})), To2(Cat({{3, 0x20, 0}, Text(a), {0x00}})));

    // An empty name is one packet holding only the sequence byte.
    EXPECT_EQ(Exchange(module, To2({3, 0xA0, 0x20, 0x00})), To2({3, 0xE0, 0}));
    // A set holding only sequence byte 00 leaves an empty name, and the get answers it with only
    // that byte.
    EXPECT_EQ(module.name(), "");
    EXPECT_EQ(Exchange(module, To2({3, 0x60, 0x20})), To2({3, 0x20, 0, 0x00}));
}

// All cases share one module, so each also shows that a broken run leaves the name as it was and
// does not disturb the next run.
TEST(VirtualModule, RefusesNameRunsThatGoWrong)
{
    VirtualModule module(TestConfig());
    const std::string chunk(24, 'x');
    struct RunCase {
        const char* what;
        std::vector<Bytes> packets;
        Bytes answers;
    };
    // Three full chunks are 72 bytes, over the 64-byte limit, and are refused with 14 only at the
    // closing packet. Going from 0x80 to 0x82 skips 0x81, so the run fails with 24 and its closing
    // packet is ignored. A packet with 0x01 and no 0x80 before it starts no run and gets no
    // answer. A missing sequence byte gets 14, and index 1 gets 28.
    const RunCase cases[] = {
        {"longer than 64 bytes: one answer at the end",
         {NamePacket(0xA0, chunk, 0x80), NamePacket(0xA0, chunk, 0x81), NamePacket(0xA0, chunk, 0x02)},
         To2({3, 0xE0, 0x80, 14})},
        {"out of sequence: one answer, the rest of the run unanswered",
         {NamePacket(0xA0, chunk, 0x80), NamePacket(0xA0, chunk, 0x82), NamePacket(0xA0, "y", 0x03)},
         To2({3, 0xE0, 0x80, 24})},
        {"a run that never started", {NamePacket(0xA0, "z", 0x01)}, {}},
        {"no sequence byte", {To2({3, 0xA0, 0x20})}, To2({3, 0xE0, 0x80, 14})},
        {"wrong index", {To2({3, 0xA0, 0x21, 'q', 0x00})}, To2({3, 0xE0, 0x81, 28})},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answers;
        for (const Bytes& packet : c.packets) {
            const Bytes answer = Exchange(module, packet);
            answers.insert(answers.end(), answer.begin(), answer.end());
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(module.name(), "kestrelon-sim");
    }
    // A new run starting at 0 replaces a broken one.
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, chunk, 0x80)), Bytes{});
    EXPECT_EQ(Exchange(module, NamePacket(0xA0, "new", 0x00)), To2({3, 0xE0, 0}));
    EXPECT_EQ(module.name(), "new");
}

// The record keeps each framed packet in wire form: syncs, packets to other addresses such as 04,
// and heartbeat replies alike. The stray leading 03 byte never formed a packet, so it is not
// recorded.
TEST(VirtualModule, RecordsEveryFramedPacket)
{
    VirtualModule module(TestConfig());
    Exchange(module, {0x03, 0xAD, 0x00, 0x04, 0x01, 0x09, 0x02, 0x02, 0x00, 0x02});
    EXPECT_EQ(module.received(), (std::vector<Bytes>{{0xAD, 0x00}, {0x04, 0x01, 0x09}, {0x02, 0x02, 0x00, 0x02}}));

    // The packet arrives on another thread 50 ms later, so awaitReceived has to wait for it rather
    // than find it already there.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        module.handle(ksim::Packet{0x02, {0x17, 0x42}});
    });
    const auto isEcho = [](const Bytes& wire) { return wire.size() == 4 && wire[2] == 0x17 && wire[3] == 0x42; };
    EXPECT_TRUE(module.awaitReceived(isEcho, std::chrono::seconds(5)));
    later.join();
    // A zero wait still checks packets recorded earlier, so a match that came in before the call
    // is found.
    EXPECT_TRUE(module.awaitReceived(isEcho, std::chrono::milliseconds(0))) << "packets already recorded count";

    const auto start = std::chrono::steady_clock::now();
    // A predicate that never matches makes awaitReceived use up its whole limit before returning
    // false.
    EXPECT_FALSE(module.awaitReceived([](const Bytes&) { return false; }, std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    module.clearReceived();
    EXPECT_TRUE(module.received().empty());
}

TEST(VirtualModule, KeepsABoundedRecord)
{
    // handle() is called with RECORD_LIMIT + 1 packets, one more than the record holds. The first
    // packet is pushed out, so the record runs from numbered(1) to numbered(RECORD_LIMIT).
    VirtualModule module(TestConfig());
    const auto numbered = [](size_t i) {
        // The counter is spread over three payload bytes, so every packet differs for any limit
        // below 2^24.
        return Bytes{0x04, 0x03, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    };
    for (size_t i = 0; i <= VirtualModule::RECORD_LIMIT; ++i) {
        const Bytes wire = numbered(i);
        // The first two wire bytes, address and length, are removed to get the payload back.
        // handle() then rebuilds the same wire bytes for the record.
        module.handle(ksim::Packet{0x04, Bytes(wire.begin() + 2, wire.end())});
    }
    const std::vector<Bytes> record = module.received();
    ASSERT_EQ(record.size(), VirtualModule::RECORD_LIMIT);
    EXPECT_EQ(record.front(), numbered(1));
    EXPECT_EQ(record.back(), numbered(VirtualModule::RECORD_LIMIT));
    const Bytes first = numbered(0);
    const Bytes last = numbered(VirtualModule::RECORD_LIMIT);
    // A packet pushed out of the record is no longer found, even with a zero wait.
    EXPECT_FALSE(module.awaitReceived([&](const Bytes& wire) { return wire == first; }, std::chrono::milliseconds(0)));
    EXPECT_TRUE(module.awaitReceived([&](const Bytes& wire) { return wire == last; }, std::chrono::milliseconds(0)));
}

// Each case changes one field of a default configuration. Construction must throw for an odd
// address, for address 0, for a version that is not numeric, and for a 65-byte name, one byte past
// 64.
TEST(VirtualModule, RefusesConfigurationsNoModuleHas)
{
    const struct {
        const char* what;
        void (*change)(ModuleConfig&);
    } cases[] = {
        {"odd address", [](ModuleConfig& c) { c.moduleAddress = 3; }},
        {"address 0", [](ModuleConfig& c) { c.moduleAddress = 0; }},
        {"bad version", [](ModuleConfig& c) { c.version = "two"; }},
        {"long name", [](ModuleConfig& c) { c.name = std::string(65, 'n'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleConfig config;
        // Only one field differs from the defaults, so the throw can come only from that change.
        c.change(config);
        EXPECT_THROW(VirtualModule{config}, std::runtime_error);
    }
}

// Bytes first, first + 1, ... (count of them).
Bytes Range(uint8_t first, size_t count)
{
    // The values wrap modulo 256, since each one is cast to uint8_t.
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(first + i));
    }
    return bytes;
}

// Uppercase hex, two digits per byte with nothing between them, which is the form the content text
// takes for initial bytes.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    for (const uint8_t byte : bytes) {
        // Two hex digits plus the NUL that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// A request and the answer it must get, in a run against one module.
struct Step {
    Bytes request; // wire bytes
    Bytes answer;  // wire bytes; empty for no answer
};

// Every step runs against the same module and a fresh framer, and a failure is traced to its step
// number counted from 1.
void Play(VirtualModule& module, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(Exchange(module, steps[i].request), steps[i].answer);
    }
}

// Entity 0x0C index 2, as a host's generic entity tests would declare it.
ModuleConfig EntityConfig()
{
    // Each text is class:index:option, then a width in bits or "bytes" (with an optional
    // capacity), the access, and an optional initial value. All options sit on entity 0x0C index
    // 2. Option 10 starts at -5, and option 11 starts with the 50 bytes 0..49, written as 100 hex
    // digits.
    ModuleConfig config = TestConfig();
    for (const std::string& text : {std::string("0x0C:2:3 8 get,set"), std::string("0x0C:2:4 32 get 0x12345678"),
                                    std::string("0x0C:2:5 16 get,set 0x0102"), std::string("0x0C:2:6 bytes get,set"),
                                    std::string("0x0C:2:7 call"), std::string("0x0C:2:8 8 set"),
                                    std::string("0x0C:2:9 bytes:30 get,set"), std::string("0x0C:2:10 32 get,set -5"),
                                    "0x0C:2:11 bytes get,set " + Hex(Range(0, 50))}) {
        config.contents.entities.push_back(ksim::ModuleContents::Entity::parse(text));
    }
    return config;
}

TEST(VirtualModule, AnswersDeclaredEntitiesByteForByte)
{
    // Option 3 at index 2 is requested as 0x43 with 0x22 and answered with 0x03 and 0x02. A failed
    // answer carries 0x82 and the code. The 32-bit -5 comes back in two's complement as FF FF FF
    // FB. A set must carry exactly the option's width, so one byte for a 16-bit option gets 14,
    // and so does an extra byte before an 8-bit value. The class count is 3 because indexes 0
    // through 2 exist.
    const AnswerCase cases[] = {
        {"set 8-bit", To2({0x0C, 0x83, 0x22, 0x7F}), To2({0x0C, 0xC3, 0x02, 0x7F})},
        {"get 8-bit", To2({0x0C, 0x43, 0x22}), To2({0x0C, 0x03, 0x02, 0x00})},
        {"get 32-bit", To2({0x0C, 0x44, 0x22}), To2({0x0C, 0x04, 0x02, 0x12, 0x34, 0x56, 0x78})},
        {"get 16-bit", To2({0x0C, 0x45, 0x22}), To2({0x0C, 0x05, 0x02, 0x01, 0x02})},
        {"set 16-bit", To2({0x0C, 0x85, 0x22, 0xBE, 0xEF}), To2({0x0C, 0xC5, 0x02, 0xBE, 0xEF})},
        {"negative 32-bit", To2({0x0C, 0x4A, 0x22}), To2({0x0C, 0x0A, 0x02, 0xFF, 0xFF, 0xFF, 0xFB})},
        {"call", To2({0x0C, 0x87, 0x22}), To2({0x0C, 0xC7, 0x02})},
        {"set-only set", To2({0x0C, 0x88, 0x22, 1}), To2({0x0C, 0xC8, 0x02, 1})},
        {"set 16-bit with one byte", To2({0x0C, 0x85, 0x22, 0xBE}), To2({0x0C, 0xC5, 0x82, 14})},
        {"set 8-bit with a subindex", To2({0x0C, 0x83, 0x22, 0, 0x7F}), To2({0x0C, 0xC3, 0x82, 14})},
        {"set of get-only", To2({0x0C, 0x84, 0x22, 0, 0, 0, 1}), To2({0x0C, 0xC4, 0x82, 12})},
        {"get of set-only", To2({0x0C, 0x48, 0x22}), To2({0x0C, 0x08, 0x82, 12})},
        {"get of a call", To2({0x0C, 0x47, 0x22}), To2({0x0C, 0x07, 0x82, 12})},
        {"unknown option", To2({0x0C, 0x91, 0x22, 0x7F}), To2({0x0C, 0xD1, 0x82, 29})},
        {"unknown index", To2({0x0C, 0x43, 0x21}), To2({0x0C, 0x03, 0x81, 28})},
        {"empty array", To2({0x0C, 0x46, 0x22}), To2({0x0C, 0x06, 0x02, 0x00})},
        {"uei support: set", To2({0x49, 1, 0x0C, 3, 2, 0x80}), To2({0x49, 1, 0x0C, 3, 2, 0})},
        {"uei support: set of get-only", To2({0x49, 1, 0x0C, 4, 2, 0x80}), To2({0x49, 1, 0x0C, 4, 2, 12})},
        {"uei support: unknown option", To2({0x49, 1, 0x0C, 0x11, 2, 0x40}), To2({0x49, 1, 0x0C, 0x11, 2, 29})},
        {"uei support: unknown index", To2({0x49, 1, 0x0C, 3, 1, 0x40}), To2({0x49, 1, 0x0C, 3, 1, 28})},
        {"class quantity: up to index 2", To2({0x49, 4, 0x0C}), To2({0x49, 4, 0x0C, 3})},
    };
    // A fresh module per case, so the set cases leave nothing behind for the get cases.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualModule module(EntityConfig());
        EXPECT_EQ(Exchange(module, c.request), c.answer);
    }
}

// Packets of a byte array of 50 bytes 0..49 to or from entity 0x0C:2 with the option byte given.
Bytes FiftyBytes(uint8_t option, uint8_t specifier)
{
    // Each packet carries 24, 24 and 2 bytes. Sequence bytes 0x80 and 0x81 have the high bit set
    // with positions 0 and 1, and 0x02 ends the run at position 2. Requests use the specifier 0x22
    // and answers 0x02.
    return Cat({To2(Cat({{0x0C, option, specifier}, Range(0, 24), {0x80}})),
                To2(Cat({{0x0C, option, specifier}, Range(24, 24), {0x81}})),
                To2(Cat({{0x0C, option, specifier}, Range(48, 2), {0x02}}))});
}

TEST(VirtualModule, MovesByteArraysOfFiftyAndOfNoBytesBothWays)
{
    VirtualModule module(EntityConfig());
    // 50 bytes are 24, 24 and 2 with sequence bytes 80, 81, 02; the one answer comes last.
    const Bytes set = FiftyBytes(0x86, 0x22);
    ksim::ModuleFramer framer;
    // Each of the first two packets is 30 wire bytes: address, length, three header bytes, 24 data
    // bytes and one sequence byte. So the cuts at 30 and 60 fall on packet boundaries, and only
    // the third packet, 8 bytes long, brings the answer.
    EXPECT_EQ(Exchange(module, framer, Bytes(set.begin(), set.begin() + 30)), Bytes{});
    EXPECT_EQ(Exchange(module, framer, Bytes(set.begin() + 30, set.begin() + 60)), Bytes{});
    EXPECT_EQ(Exchange(module, framer, Bytes(set.begin() + 60, set.end())), To2({0x0C, 0xC6, 0x02}));
    // The three chunks are joined into the 50 bytes 0..49.
    EXPECT_EQ(module.bytes(0x0C, 2, 6), Range(0, 50));
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x46, 0x22})), FiftyBytes(0x06, 0x02));

    // No bytes: one packet holding only the sequence byte, each way.
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x86, 0x22, 0x00})), To2({0x0C, 0xC6, 0x02}));
    // The empty set replaces the 50 bytes completely.
    EXPECT_EQ(module.bytes(0x0C, 2, 6), Bytes{});
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x46, 0x22})), To2({0x0C, 0x06, 0x02, 0x00}));

    // Past the option's capacity of 30: one error answer after the last packet; nothing kept.
    EXPECT_EQ(Exchange(module, Cat({To2(Cat({{0x0C, 0x89, 0x22}, Range(0, 24), {0x80}})),
                                   To2(Cat({{0x0C, 0x89, 0x22}, Range(24, 24), {0x01}}))})),
              To2({0x0C, 0xC9, 0x82, 14}));
    EXPECT_EQ(module.bytes(0x0C, 2, 9), Bytes{});
}

TEST(VirtualModule, ServesTheWholeSystemEntity)
{
    // The fingerprint answers word 3 for sub-index 0 and word 0 for sub-index 3, so the order is
    // reversed. Sub-index 4 is past the four words and gets 26, and a missing sub-index gets 27.
    // "Route to me" can only be set, so its get gets 12, and so does the support query's get bit,
    // 0x40, for that option.
    const AnswerCase cases[] = {
        {"LED", To2({3, 0x44, 0x20}), To2({3, 0x04, 0, 0})},
        {"set LED", To2({3, 0x84, 0x20, 1}), To2({3, 0xC4, 0, 1})},
        {"boot slot", To2({3, 0x86, 0x20, 2}), To2({3, 0xC6, 0, 2})},
        {"reset", To2({3, 0x8B, 0x20}), To2({3, 0xCB, 0})},
        {"input voltage", To2({3, 0x4C, 0x20}), To2({3, 0x0C, 0, 0x00, 0x4C, 0x4B, 0x40})},
        {"hardware offset", To2({3, 0x4D, 0x20}), To2({3, 0x0D, 0, 0})},
        {"base address", To2({3, 0x4E, 0x20}), To2({3, 0x0E, 0, 2})},
        {"set software offset", To2({3, 0x8F, 0x20, 4}), To2({3, 0xCF, 0, 4})},
        {"router address setting", To2({3, 0x50, 0x20}), To2({3, 0x10, 0, 0})},
        {"route to me", To2({3, 0x94, 0x20, 1}), To2({3, 0xD4, 0, 1})},
        {"route to me is set-only", To2({3, 0x54, 0x20}), To2({3, 0x14, 0x80, 12})},
        {"input current", To2({3, 0x55, 0x20}), To2({3, 0x15, 0, 0x00, 0x03, 0xD0, 0x90})},
        {"log events", To2({3, 0x98, 0x20}), To2({3, 0xD8, 0})},
        {"temperature", To2({3, 0x5B, 0x20}), To2({3, 0x1B, 0, 0x02, 0x16, 0x0E, 0xC0})},
        {"input power source", To2({3, 0x5D, 0x20}), To2({3, 0x1D, 0, 0})},
        {"input power behaviour", To2({3, 0x9E, 0x20, 1}), To2({3, 0xDE, 0, 1})},
        {"input power behaviour config", To2({3, 0x5F, 0x20}), To2({3, 0x1F, 0, 0x00})},
        {"set power limit maximum", To2({3, 0xA2, 0x20, 0, 0, 0x10, 0}), To2({3, 0xE2, 0, 0, 0, 0x10, 0})},
        {"power limit state", To2({3, 0x63, 0x20}), To2({3, 0x23, 0, 0, 0, 0, 0})},
        {"entity to factory defaults", To2({3, 0xA4, 0x20}), To2({3, 0xE4, 0})},
        {"device to factory defaults", To2({3, 0xA5, 0x20}), To2({3, 0xE5, 0})},
        {"link interface", To2({3, 0x66, 0x20}), To2({3, 0x26, 0, 0})},
        {"hardware version", To2({3, 0x68, 0x20}), To2({3, 0x28, 0, 0, 0, 0, 1})},
        {"errors", To2({3, 0x69, 0x20}), To2({3, 0x29, 0, 0, 0, 0, 0})},
        {"LED maximum brightness", To2({3, 0x6A, 0x20}), To2({3, 0x2A, 0, 255})},
        {"uptime is read-only", To2({3, 0x96, 0x20, 0, 0, 0, 0}), To2({3, 0xD6, 0x80, 12})},
        {"option 44 is not there", To2({3, 0x6C, 0x20}), To2({3, 0x2C, 0x80, 29})},
        {"fingerprint, sub-index 0: word 3", To2({3, 0x67, 0x20, 0}), To2({3, 0x27, 0, 0x44, 0x44, 0x44, 0x04})},
        {"fingerprint, sub-index 3: word 0", To2({3, 0x67, 0x20, 3}), To2({3, 0x27, 0, 0x11, 0x11, 0x11, 0x01})},
        {"fingerprint, sub-index 4", To2({3, 0x67, 0x20, 4}), To2({3, 0x27, 0x80, 26})},
        {"fingerprint without a sub-index", To2({3, 0x67, 0x20}), To2({3, 0x27, 0x80, 27})},
        {"fingerprint is read-only", To2({3, 0xA7, 0x20, 0}), To2({3, 0xE7, 0x80, 12})},
        {"uei support: route to me", To2({0x49, 1, 3, 20, 0, 0x80}), To2({0x49, 1, 3, 20, 0, 0})},
        {"uei support: get route to me", To2({0x49, 1, 3, 20, 0, 0x40}), To2({0x49, 1, 3, 20, 0, 12})},
    };
    ModuleConfig config = TestConfig();
    // Four words with different bytes, so the reversed order shows in the answers.
    config.contents.fingerprint = {0x11111101, 0x22222202, 0x33333303, 0x44444404};
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualModule module(config);
        EXPECT_EQ(Exchange(module, c.request), c.answer);
    }
    // The uptime keeps changing, so only its header is checked. Nine bytes are 02 07, three header
    // bytes and a four-byte value.
    VirtualModule module(config);
    const Bytes uptime = Exchange(module, To2({3, 0x56, 0x20}));
    ASSERT_EQ(uptime.size(), 9u);
    EXPECT_EQ(Bytes(uptime.begin(), uptime.begin() + 5), (Bytes{0x02, 0x07, 3, 0x16, 0}));
}

// The name option is present from 2.10.4 on. 2.9.100 is refused even though, compared as text, it
// would sort after 2.10, so the versions are compared part by part as numbers. The support query
// for option 32 agrees with the get: 0 when the name is there, 29 when it is not.
TEST(VirtualModule, ServesTheNameFromFirmware2104On)
{
    const struct {
        const char* version;
        Bytes answer;
        uint8_t support;
    } cases[] = {
        {"2.10.3", To2({3, 0x20, 0x80, 29}), 29},
        {"2.10.4", To2(Cat({{3, 0x20, 0}, Text("kestrelon-sim"), {0x00}})), 0},
        {"2.9.100", To2({3, 0x20, 0x80, 29}), 29},
        {"2.15.0", To2(Cat({{3, 0x20, 0}, Text("kestrelon-sim"), {0x00}})), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ModuleConfig config = TestConfig();
        config.version = c.version;
        VirtualModule module(config);
        EXPECT_EQ(Exchange(module, To2({3, 0x60, 0x20})), c.answer);
        EXPECT_EQ(Exchange(module, To2({0x49, 1, 3, 32, 0, 0x40})), To2({0x49, 1, 3, 32, 0, c.support}));
    }
}

TEST(VirtualModule, SavesAndRestartsAsAModuleDoes)
{
    // The steps show that a reset (0x8B) goes back to what was last saved with 0x8A. The router 8
    // and entity value 9 set before any save are lost. After a save, the heartbeat 5 and router 8
    // stay, while the heartbeat 7 set after the save and "route to me" are gone.
    VirtualModule module(EntityConfig());
    Play(module, {
                    {To2({3, 0x82, 0x20, 8}), To2({3, 0xC2, 0, 8})},
                    {To2({0x0C, 0x83, 0x22, 9}), To2({0x0C, 0xC3, 0x02, 9})},
                    {To2({3, 0x8B, 0x20}), To2({3, 0xCB, 0})},
                    // Unsaved values are gone after a reset.
                    {To2({3, 0x42, 0x20}), To2({3, 0x02, 0, 0})},
                    {To2({0x0C, 0x43, 0x22}), To2({0x0C, 0x03, 0x02, 0})},
                    {To2({3, 0x82, 0x20, 8}), To2({3, 0xC2, 0, 8})},
                    {To2({3, 0x83, 0x20, 5}), To2({3, 0xC3, 0, 5})},
                    {To2({3, 0x8A, 0x20}), To2({3, 0xCA, 0})},
                    {To2({3, 0x83, 0x20, 7}), To2({3, 0xC3, 0, 7})},
                    {To2({3, 0x94, 0x20, 1}), To2({3, 0xD4, 0, 1})},
                    {To2({3, 0x8B, 0x20}), To2({3, 0xCB, 0})},
                    // Saved ones stay.
                    {To2({3, 0x42, 0x20}), To2({3, 0x02, 0, 8})},
                    {To2({3, 0x43, 0x20}), To2({3, 0x03, 0, 5})},
                });
    // The saved 5 comes back as 5 × 10 = 50 ms.
    EXPECT_EQ(module.heartbeatMs(), 50u);
    EXPECT_FALSE(module.routing()) << "a restart forgets route-to-me";

    // Factory defaults: the system entity alone, then the whole device; saved values too.
    Play(module, {
                    {To2({0x0C, 0x83, 0x22, 9}), To2({0x0C, 0xC3, 0x02, 9})},
                    {To2({3, 0x8A, 0x20}), To2({3, 0xCA, 0})},
                    {To2({3, 0xA4, 0x20}), To2({3, 0xE4, 0})},
                    {To2({3, 0x42, 0x20}), To2({3, 0x02, 0, 0})},
                    {To2({0x0C, 0x43, 0x22}), To2({0x0C, 0x03, 0x02, 9})},
                    {To2({3, 0xA5, 0x20}), To2({3, 0xE5, 0})},
                    {To2({3, 0x8B, 0x20}), To2({3, 0xCB, 0})},
                    {To2({0x0C, 0x43, 0x22}), To2({0x0C, 0x03, 0x02, 0})},
                });
    // After the device defaults, the heartbeat is back to the configured 250 ms.
    EXPECT_EQ(module.heartbeatMs(), 250u);
}

TEST(VirtualModule, ServesItsI2CBus)
{
    ModuleConfig config = TestConfig();
    // One device on bus 1 at address 0xA0, holding 5A 5B.
    config.contents.i2c.push_back(ksim::ModuleContents::I2CDevice::parse("1:0xA0 5A5B"));
    VirtualModule module(config);
    // A read uses the address with its low bit set, 0xA1. Asking for 5 bytes returns only the 2
    // the device holds. The write of 1 2 3 replaces the contents, and the later read returns all
    // three. Status 0x83 means no device at that address. A length of 24, or a length that does
    // not match the data, gets 0x8E, a speed of 4 gets 0x8D, a missing speed 0x9B, and bus 2 0x9C.
    // The class count 2 shows both buses.
    Play(module, {
                    {To2({0x49, 4, 8}), To2({0x49, 4, 8, 2})},
                    {To2({8, 1, 0xA1, 2, 3}), To2({8, 1, 0xA1, 2, 0, 0x5A, 0x5B})},
                    {To2({8, 1, 0xA1, 5, 3}), To2({8, 1, 0xA1, 2, 0, 0x5A, 0x5B})},
                    {To2({8, 1, 0xA0, 3, 3, 1, 2, 3}), To2({8, 1, 0xA0, 0, 0})},
                    {To2({8, 1, 0xA1, 3, 0}), To2({8, 1, 0xA1, 3, 0, 1, 2, 3})},
                    {To2({8, 1, 0xA2, 2, 3, 0, 0}), To2({8, 1, 0xA2, 0, 0x83})},
                    {To2({8, 0, 0xA0, 2, 3, 0, 0}), To2({8, 0, 0xA0, 0, 0x83})},
                    {To2({8, 1, 0xA1, 24, 3}), To2({8, 1, 0xA1, 0, 0x8E})},
                    {To2({8, 1, 0xA0, 3, 3, 1}), To2({8, 1, 0xA0, 0, 0x8E})},
                    {To2({8, 1, 0xA1, 2, 4}), To2({8, 1, 0xA1, 0, 0x8D})},
                    {To2({8, 1, 0xA1, 2}), To2({8, 1, 0xA1, 0, 0x9B})},
                    {To2({8, 2, 0xA1, 2, 3}), To2({8, 2, 0xA1, 0, 0x9C})},
                    {To2({8, 0, 1, 1}), To2({8, 0, 1, 0, 0})},
                    {To2({8, 0, 1, 2}), To2({8, 0, 1, 0, 0x8D})},
                    {To2({8, 1}), {}},
                });
    EXPECT_EQ(module.i2cContents(1, 0xA0), (Bytes{1, 2, 3}));
    EXPECT_TRUE(module.pullup(0));
    EXPECT_FALSE(module.pullup(1));
}

ModuleConfig SlotConfig()
{
    // Store 0 gets slot 1, with capacity 100 and empty, and slot 2, with capacity 10 and holding
    // "abc", so its size answer is 3.
    ModuleConfig config = TestConfig();
    config.contents.slots.push_back(ksim::ModuleContents::Slot::parse("0:1 100"));
    config.contents.slots.push_back(ksim::ModuleContents::Slot::parse("0:2 10 \"abc\""));
    return config;
}

TEST(VirtualModule, WritesAndReadsStoreSlotsInChunksWithChecksums)
{
    VirtualModule module(SlotConfig());
    // A write to slot 1 is opened with 4, and opening it twice gets 5. Sixty bytes are written in
    // chunks of 25, 25 and 10 with 7, each answered with the low byte of its sum. Reading (6)
    // while writing gets 12. Closing with 8 works once and gets 3 the second time. Reads after
    // opening with 3 return the same chunks, then 10 once the slot is used up. Opening slot 2 for
    // writing empties it, and 11 bytes against its capacity of 10 get 14. A request that is too
    // short gets no answer.
    Play(module, {
                    {To2({4, 1, 0, 1}), To2({4, 1, 0, 1, 0, 100})},
                    {To2({4, 2, 0, 2}), To2({4, 2, 0, 2, 0, 3})},
                    {To2({4, 1, 0, 9}), To2({4, 0x81, 0, 9, 3})},
                    {To2({4, 4, 0, 1}), To2({4, 4, 0, 1, 0})},
                    {To2({4, 4, 0, 1}), To2({4, 0x84, 0, 1, 5})},
                    // Checksums: 1..25 sum to 0x145, 26..50 to 0x3B6, 51..60 to 0x22B.
                    {To2(Cat({{4, 7, 0}, Range(1, 25)})), To2({4, 7, 0, 0x45})},
                    {To2(Cat({{4, 7, 0}, Range(26, 25)})), To2({4, 7, 0, 0xB6})},
                    {To2(Cat({{4, 7, 0}, Range(51, 10)})), To2({4, 7, 0, 0x2B})},
                    {To2({4, 6, 0}), To2({4, 0x86, 0, 12})},
                    {To2({4, 8, 0}), To2({4, 8, 0, 0})},
                    {To2({4, 8, 0}), To2({4, 0x88, 0, 3})},
                    {To2({4, 2, 0, 1}), To2({4, 2, 0, 1, 0, 60})},
                    {To2({4, 3, 0, 1}), To2({4, 3, 0, 1, 0})},
                    {To2({4, 6, 0}), To2(Cat({{4, 6, 0}, Range(1, 25)}))},
                    {To2({4, 6, 0}), To2(Cat({{4, 6, 0}, Range(26, 25)}))},
                    {To2({4, 6, 0}), To2(Cat({{4, 6, 0}, Range(51, 10)}))},
                    {To2({4, 6, 0}), To2({4, 0x86, 0, 10})},
                    {To2({4, 7, 0, 1}), To2({4, 0x87, 0, 12})},
                    {To2({4, 5, 0}), To2({4, 0x85, 0, 21})},
                    {To2({4, 8, 0}), To2({4, 8, 0, 0})},
                    // A slot of 10 bytes takes no 11.
                    {To2({4, 4, 0, 2}), To2({4, 4, 0, 2, 0})},
                    {To2(Cat({{4, 7, 0}, Range(1, 11)})), To2({4, 0x87, 0, 14})},
                    {To2({4, 8, 0}), To2({4, 8, 0, 0})},
                    {To2({4, 1, 0, 1, 0}), To2({4, 0x81, 0, 1, 14})},
                    {To2({4, 1, 0}), {}},
                    {To2({4, 9, 0}), {}},
                });
    // Slot 1 keeps all three chunks, 1..60 in order.
    EXPECT_EQ(module.slotContents(0, 1), Range(1, 60));
    EXPECT_EQ(module.slotContents(0, 2), Bytes{});
}

TEST(VirtualModule, ReadsAndWritesFactoryData)
{
    ModuleConfig config = TestConfig();
    // Block 3 holds 30 bytes, which need two reads. Block 4 holds exactly 26, one full answer.
    config.contents.factory.push_back(ksim::ModuleContents::Factory::parse("3 " + Hex(Range(0, 30))));
    config.contents.factory.push_back(ksim::ModuleContents::Factory::parse("4 " + Hex(Range(100, 26))));
    VirtualModule module(config);
    // 0x40 with the block number starts a read and the bare block number continues it, so 30 bytes
    // come as 26 and then 4. 0x50 with the number starts a write, and the 16-bit count after 0x20
    // ends it. Block 5 gets 0xA0..0xB9 and then 0xBA..0xBD, since 0xA0 + 26 = 0xBA. A count of 3
    // for the 2 bytes written to block 6 gets 14. Continuing a write that never started gets 24,
    // code 0x60 gets 29, and block 7, which does not exist, reads as empty.
    Play(module, {
                    {To2({0x5E, 0x43}), To2(Cat({{0x5E, 3}, Range(0, 26)}))},
                    {To2({0x5E, 0x03}), To2(Cat({{0x5E, 3}, Range(26, 4)}))},
                    {To2({0x5E, 0x20, 0, 30}), To2({0x5E, 0})},
                    // Exactly 26 bytes: a full answer, then an empty one.
                    {To2({0x5E, 0x44}), To2(Cat({{0x5E, 4}, Range(100, 26)}))},
                    {To2({0x5E, 0x04}), To2({0x5E, 4})},
                    {To2({0x5E, 0x20, 0, 26}), To2({0x5E, 0})},
                    {To2(Cat({{0x5E, 0x55}, Range(0xA0, 26)})), To2({0x5E, 5})},
                    {To2(Cat({{0x5E, 0x15}, Range(0xBA, 4)})), To2({0x5E, 5})},
                    {To2({0x5E, 0x20, 0, 30}), To2({0x5E, 0})},
                    // A count that does not match the written bytes keeps the old data.
                    {To2({0x5E, 0x56, 1, 2}), To2({0x5E, 6})},
                    {To2({0x5E, 0x20, 0, 3}), To2({0x5E, 0x80, 14})},
                    {To2({0x5E, 0x16, 1}), To2({0x5E, 0x86, 24})},
                    {To2({0x5E, 0x66}), To2({0x5E, 0x86, 29})},
                    {To2({0x5E, 0x47}), To2({0x5E, 7})},
                    {To2({0x5E, 0x83, 0}), {}},
                });
    // 26 + 4 = 30 bytes from 0xA0.
    EXPECT_EQ(module.factoryData(5), Range(0xA0, 30));
    EXPECT_EQ(module.factoryData(6), Bytes{});
}

// What a module sends on its own, collected from its sink.
class Collector {
public:
    // Records every packet the module sends through this sink. The id that addSink returns is kept
    // so the destructor can remove the same sink.
    explicit Collector(VirtualModule& module)
        : module_(module), id_(module.addSink([this](const ksim::Packet& packet) { packets_.push_back(packet); }))
    {
    }
    ~Collector() { module_.removeSink(id_); }
    // Returns what has been collected and empties the list, so each check sees only the packets
    // sent since the last take.
    std::vector<ksim::Packet> take() { return std::exchange(packets_, {}); }

private:
    VirtualModule& module_;
    size_t id_;
    std::vector<ksim::Packet> packets_;
};

// A sample from `address`: `head` (command, option, index|0x40, type), 8 timestamp bytes, `tail`
// (value and the sequence byte 0).
void ExpectSample(const std::vector<ksim::Packet>& packets, uint8_t address, const Bytes& head, const Bytes& tail)
{
    // Only the first 4 bytes of the head are compared. The 8 timestamp bytes at offsets 4..11
    // change with time, so they are skipped, and the tail starts at offset 12.
    ASSERT_EQ(packets.size(), 1u);
    const ksim::Packet& sample = packets[0];
    EXPECT_EQ(sample.address, address);
    ASSERT_EQ(sample.data.size(), head.size() + 8 + tail.size());
    EXPECT_EQ(Bytes(sample.data.begin(), sample.data.begin() + 4), head);
    EXPECT_EQ(Bytes(sample.data.begin() + 12, sample.data.end()), tail);
}

TEST(VirtualModule, StreamsAValueWhenItChangesOnceEnabled)
{
    // Values changed with setValue before any enable are not sent.
    VirtualModule module(EntityConfig());
    Collector samples(module);
    EXPECT_EQ(module.setValue(0x0C, 2, 3, 1), aErrNone);
    EXPECT_TRUE(samples.take().empty()) << "nothing streams before an enable";

    // The enable (0x81) names module 2, entity 0x0C, option 3 and index 2, and is echoed in its
    // answer. The get (0x41) then counts one subscription.
    Play(module, {
                    {To2({0x5D, 0x81, 0x20, 2, 0x0C, 3, 2}), To2({0x5D, 0xC1, 0, 2, 0x0C, 3, 2})},
                    {To2({0x5D, 0x41, 0x20}), To2({0x5D, 0x01, 0, 1})},
                });
    EXPECT_EQ(module.setValue(0x0C, 2, 3, 0x7F), aErrNone);
    // The sample's index byte is 0x42, index 2 with 0x40. Type 1 goes with the 8-bit option, and
    // sequence 0 follows the value.
    ExpectSample(samples.take(), 2, {0x0C, 3, 0x42, 1}, {0x7F, 0});
    EXPECT_EQ(module.setValue(0x0C, 2, 3, 0x7F), aErrNone);
    EXPECT_TRUE(samples.take().empty()) << "an unchanged value sends nothing";
    // A host's set changes it too: the answer, then the sample.
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x83, 0x22, 0x10})), To2({0x0C, 0xC3, 0x02, 0x10}));
    ExpectSample(samples.take(), 2, {0x0C, 3, 0x42, 1}, {0x10, 0});
    EXPECT_EQ(module.setValue(0x0C, 2, 5, 0xBEEF), aErrNone);
    EXPECT_TRUE(samples.take().empty()) << "option 5 is not streamed";

    // Every option of the entity: 16- and 32-bit samples.
    Play(module, {{To2({0x5D, 0x81, 0x20, 2, 0x0C, 0xFF, 2}), To2({0x5D, 0xC1, 0, 2, 0x0C, 0xFF, 2})}});
    EXPECT_EQ(module.setValue(0x0C, 2, 5, 0x1234), aErrNone);
    ExpectSample(samples.take(), 2, {0x0C, 5, 0x42, 2}, {0x12, 0x34, 0});
    EXPECT_EQ(module.setValue(0x0C, 2, 10, 0x01020304), aErrNone);
    ExpectSample(samples.take(), 2, {0x0C, 10, 0x42, 3}, {1, 2, 3, 4, 0});

    // A disable takes every subscription it covers.
    Play(module, {
                    {To2({0x5D, 0x82, 0x20, 2, 0x0C, 0xFF, 2}), To2({0x5D, 0xC2, 0, 2, 0x0C, 0xFF, 2})},
                    {To2({0x5D, 0x41, 0x20}), To2({0x5D, 0x01, 0, 0})},
                });
    EXPECT_EQ(module.setValue(0x0C, 2, 3, 0x20), aErrNone);
    EXPECT_TRUE(samples.take().empty());
}

TEST(VirtualModule, RefusesStreamRequestsItCannotServe)
{
    // A key naming module 4 gets 2. A key of three bytes gets 14. Disable cannot be read, so its
    // get gets 12. Option 3 gets 29 and index 1 gets 28. Disabling a subscription that does not
    // exist still answers with success. After each case, streaming() stays false.
    const AnswerCase cases[] = {
        {"another module's key", To2({0x5D, 0x81, 0x20, 4, 0x0C, 3, 2}), To2({0x5D, 0xC1, 0x80, 2})},
        {"key of three bytes", To2({0x5D, 0x81, 0x20, 2, 0x0C, 3}), To2({0x5D, 0xC1, 0x80, 14})},
        {"get of disable", To2({0x5D, 0x42, 0x20}), To2({0x5D, 0x02, 0x80, 12})},
        {"unknown option", To2({0x5D, 0x83, 0x20, 2, 0x0C, 3, 2}), To2({0x5D, 0xC3, 0x80, 29})},
        {"index 1", To2({0x5D, 0x41, 0x21}), To2({0x5D, 0x01, 0x81, 28})},
        {"disable of nothing", To2({0x5D, 0x82, 0x20, 2, 3, 4, 0}), To2({0x5D, 0xC2, 0, 2, 3, 4, 0})},
        {"uei support: disable", To2({0x49, 1, 0x5D, 2, 0, 0x80}), To2({0x49, 1, 0x5D, 2, 0, 0})},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualModule module(EntityConfig());
        EXPECT_EQ(Exchange(module, c.request), c.answer);
        EXPECT_FALSE(module.streaming());
    }
    // A restart ends every subscription.
    VirtualModule module(EntityConfig());
    // A reset (0x8B) clears the subscription made just before it.
    Exchange(module, To2({0x5D, 0x81, 0x20, 2, 0x0C, 3, 2}));
    EXPECT_TRUE(module.streaming());
    Exchange(module, To2({3, 0x8B, 0x20}));
    EXPECT_FALSE(module.streaming());
}

TEST(VirtualModule, ChangesValuesInProcess)
{
    // All cases share one module, so the reads at the end show what the successful cases left
    // behind.
    VirtualModule module(EntityConfig());
    const struct {
        const char* what;
        aErr (*change)(VirtualModule&);
        aErr result;
    } cases[] = {
        {"8-bit", [](VirtualModule& m) { return m.setValue(0x0C, 2, 3, 0xFF); }, aErrNone},
        {"8-bit, too wide", [](VirtualModule& m) { return m.setValue(0x0C, 2, 3, 0x100); }, aErrRange},
        {"8-bit, too wide below 0", [](VirtualModule& m) { return m.setValue(0x0C, 2, 3, 0xFFFFFF7F); }, aErrRange},
        {"16-bit, -2", [](VirtualModule& m) { return m.setValue(0x0C, 2, 5, 0xFFFFFFFE); }, aErrNone},
        {"temperature", [](VirtualModule& m) { return m.setValue(3, 0, 27, 0xFFFFFFF6); }, aErrNone},
        {"odd router", [](VirtualModule& m) { return m.setValue(3, 0, 2, 5); }, aErrRange},
        {"module address", [](VirtualModule& m) { return m.setValue(3, 0, 1, 4); }, aErrPermission},
        {"no such option", [](VirtualModule& m) { return m.setValue(0x0C, 2, 20, 1); }, aErrNotFound},
        {"a number for an array", [](VirtualModule& m) { return m.setValue(0x0C, 2, 6, 1); }, aErrMode},
        {"bytes", [](VirtualModule& m) { return m.setBytes(0x0C, 2, 9, Bytes(30, 7)); }, aErrNone},
        {"bytes past capacity", [](VirtualModule& m) { return m.setBytes(0x0C, 2, 9, Bytes(31, 7)); }, aErrSize},
        {"bytes for a number", [](VirtualModule& m) { return m.setBytes(0x0C, 2, 3, Bytes(1, 7)); }, aErrMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.change(module), c.result);
    }
    // The temperature set to -10 in-process reads back over the wire as FF FF FF F6.
    EXPECT_EQ(Exchange(module, To2({3, 0x5B, 0x20})), To2({3, 0x1B, 0, 0xFF, 0xFF, 0xFF, 0xF6}));
    EXPECT_EQ(module.value(0x0C, 2, 3), 0xFFu);
    EXPECT_EQ(module.value(0x0C, 2, 5), 0xFFFEu);
    // The refused odd router leaves the router at 0.
    EXPECT_EQ(module.routerAddress(), 0);
    EXPECT_EQ(module.bytes(0x0C, 2, 9), Bytes(30, 7));
}

// Requests against a module with one fault in place, and what comes back.
struct FaultCase {
    // One fault text, the requests sent one after another to a module with that fault, and their
    // answers joined together.
    const char* fault;
    std::vector<Bytes> requests;
    Bytes answers;
};

TEST(VirtualModule, GoesWrongOnPurpose)
{
    // "error N" answers every request to the target with code N, even for option 20, which is not
    // declared. "silent" drops the answer, while other requests are still answered. For the 50
    // bytes of option 11, "out-of-sequence" leaves out packet 0x81, and for the empty option 6 it
    // sends sequence 01 instead of 00. "out-of-order" sends 0x81 before 0x80. "bad-checksum"
    // answers 7 for 1 + 2 + 3 = 6. "4:1 error 31" fails only the open (command 1), so the size
    // request still gets its answer.
    const FaultCase cases[] = {
        {"0x0C:2:3 error 5", {To2({0x0C, 0x43, 0x22}), To2({0x0C, 0x83, 0x22, 1})},
         Cat({To2({0x0C, 0x03, 0x82, 5}), To2({0x0C, 0xC3, 0x82, 5})})},
        {"0x0C:2:4 silent", {To2({0x0C, 0x44, 0x22}), To2({0x49, 0xFF})}, To2({0x49, 0xFF, 0, 0, 4, 0xD2})},
        {"0x0C:2:20 error 6", {To2({0x0C, 0x54, 0x22})}, To2({0x0C, 0x14, 0x82, 6})},
        {"3:0:9 error 6", {To2({3, 0x49, 0x20})}, To2({3, 0x09, 0x80, 6})},
        // Packet 1 never comes.
        {"0x0C:2:11 out-of-sequence", {To2({0x0C, 0x4B, 0x22})},
         Cat({To2(Cat({{0x0C, 0x0B, 0x02}, Range(0, 24), {0x80}})), To2(Cat({{0x0C, 0x0B, 0x02}, Range(48, 2), {0x02}}))})},
        {"0x0C:2:6 out-of-sequence", {To2({0x0C, 0x46, 0x22})}, To2({0x0C, 0x06, 0x02, 0x01})},
        {"0x0C:2:11 out-of-order", {To2({0x0C, 0x4B, 0x22})},
         Cat({To2(Cat({{0x0C, 0x0B, 0x02}, Range(24, 24), {0x81}})), To2(Cat({{0x0C, 0x0B, 0x02}, Range(0, 24), {0x80}})),
              To2(Cat({{0x0C, 0x0B, 0x02}, Range(48, 2), {0x02}}))})},
        // A set run is answered once, at its end.
        {"0x0C:2:6 error 9", {FiftyBytes(0x86, 0x22)}, To2({0x0C, 0xC6, 0x82, 9})},
        {"93:0:1 error 30", {To2({0x5D, 0x81, 0x20, 2, 0x0C, 3, 2})}, To2({0x5D, 0xC1, 0x80, 30})},
        {"4:1 error 31", {To2({4, 1, 0, 1}), To2({4, 2, 0, 1})}, Cat({To2({4, 0x81, 0, 1, 31}), To2({4, 2, 0, 1, 0, 0})})},
        {"4:3 silent", {To2({4, 3, 0, 1})}, {}},
        {"4:7 bad-checksum", {To2({4, 4, 0, 1}), To2({4, 7, 0, 1, 2, 3})}, Cat({To2({4, 4, 0, 1, 0}), To2({4, 7, 0, 7})})},
        {"8:0 error 19", {To2({8, 0, 4, 2, 3, 0, 0})}, To2({8, 0, 4, 0, 0x93})},
        {"0x5E:3 silent", {To2({0x5E, 0x43}), To2({0x5E, 0x44})}, To2({0x5E, 4})},
        {"0x5E:3 error 9", {To2({0x5E, 0x53, 1})}, To2({0x5E, 0x83, 9})},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleConfig config = EntityConfig();
        // Slot 1 is added so that the store faults have something to act on.
        config.contents.slots.push_back(ksim::ModuleContents::Slot::parse("0:1 100"));
        config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(c.fault));
        VirtualModule module(config);
        Bytes answers;
        for (const Bytes& request : c.requests) {
            const Bytes answer = Exchange(module, request);
            answers.insert(answers.end(), answer.begin(), answer.end());
        }
        EXPECT_EQ(answers, c.answers);
    }
}

TEST(VirtualModule, TakesFaultsInProcess)
{
    VirtualModule module(EntityConfig());
    // setFault changes the module after it is built, with no restart.
    module.setFault(ksim::ModuleContents::Fault::parse("0x0C:2:3 error 5"));
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x43, 0x22})), To2({0x0C, 0x03, 0x82, 5}));
    module.setFault(ksim::ModuleContents::Fault::parse("0x0C:2:3 silent"));
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x43, 0x22})), Bytes{}) << "a fault replaces one of the same target";
    // Once the faults are cleared, the get answers with the value 0, as if no fault had been set.
    module.clearFaults();
    EXPECT_EQ(Exchange(module, To2({0x0C, 0x43, 0x22})), To2({0x0C, 0x03, 0x02, 0}));
}

// A router at address 2 with modules at bus addresses 4 and 6.
ModuleConfig RouterConfig()
{
    // Bus modules at 4 and 6, each pointing back to router 2, with serials 0x5EED0004 and
    // 0x5EED0006.
    ModuleConfig router = TestConfig();
    for (const uint8_t address : {4, 6}) {
        ModuleConfig module;
        module.serialNumber = 0x5EED0000u + address;
        module.moduleAddress = address;
        module.routerAddress = 2;
        router.busModules.push_back(module);
    }
    return router;
}

TEST(VirtualModule, PassesItsBusModulesTrafficOnlyAfterRouteToMe)
{
    VirtualModule router(RouterConfig());
    const Bytes serialOf4{0x04, 0x03, 3, 0x49, 0x20};
    // Before "route to me" is on, bus traffic gets no answer and never reaches the bus module.
    EXPECT_EQ(Exchange(router, serialOf4), Bytes{});
    EXPECT_FALSE(router.busModule(4)->awaitReceived([](const Bytes&) { return true; }, std::chrono::milliseconds(0)));

    EXPECT_EQ(Exchange(router, To2({3, 0x94, 0x20, 1})), To2({3, 0xD4, 0, 1}));
    EXPECT_TRUE(router.routing());
    // While routing is on, 4 answers with its serial and 6 with its router 2, and an echo gets
    // through as sent. Address 8 has no module and gets nothing. The sync and requests to 2 are
    // still answered by the router itself.
    Play(router, {
                    {serialOf4, {0x04, 0x07, 3, 0x09, 0, 0x5E, 0xED, 0x00, 0x04}},
                    {{0x06, 0x03, 3, 0x42, 0x20}, {0x06, 0x04, 3, 0x02, 0, 0x02}},
                    {{0x06, 0x04, 0x17, 1, 2, 3}, {0x06, 0x04, 0x17, 1, 2, 3}},
                    {{0x08, 0x03, 3, 0x49, 0x20}, {}},
                    {{0xAD, 0x00}, {0x02, 0x00}},
                    {To2({3, 0x49, 0x20}), To2({3, 0x09, 0, 0x5E, 0xED, 0x00, 0x01})},
                });
    // Bus module 4 holds only the request sent while routing was on, so the earlier one never
    // reached it.
    EXPECT_EQ(router.busModule(4)->received(), std::vector<Bytes>{serialOf4});

    // Turning "route to me" off blocks the bus traffic again.
    EXPECT_EQ(Exchange(router, To2({3, 0x94, 0x20, 0})), To2({3, 0xD4, 0, 0}));
    EXPECT_EQ(Exchange(router, serialOf4), Bytes{});
}

TEST(VirtualModule, AnswersTheBusProbeForPresentAddressesOnly)
{
    VirtualModule router(RouterConfig());
    // The bus scan: a write of two zero bytes at speed 3 to every even address; no route needed.
    for (unsigned address = 2; address <= 252; address += 2) {
        SCOPED_TRACE(address);
        const uint8_t a = static_cast<uint8_t>(address);
        // Address 2 is the router itself, not a bus module, so only 4 and 6 answer 0x00 and every
        // other address gets 0x83.
        const uint8_t status = address == 4 || address == 6 ? 0x00 : 0x83;
        EXPECT_EQ(Exchange(router, To2({8, 0, a, 2, 3, 0, 0})), To2({8, 0, a, 0, status}));
    }
}

TEST(VirtualModule, SendsItsBusModulesSamplesWhileItRoutes)
{
    VirtualModule router(RouterConfig());
    Collector sent(router);
    VirtualModule& bus = *router.busModule(4);
    Exchange(router, To2({3, 0x94, 0x20, 1}));
    // The enable is sent to bus address 4 and names module 4, so the bus module answers it.
    EXPECT_EQ(Exchange(router, {0x04, 0x07, 0x5D, 0x81, 0x20, 4, 3, 4, 0}), (Bytes{0x04, 0x07, 0x5D, 0xC1, 0, 4, 3, 4, 0}));
    EXPECT_EQ(bus.setValue(3, 0, 4, 1), aErrNone);
    // The bus module's sample is sent out by the router, from address 4, with index byte 0x40
    // because the index is 0.
    ExpectSample(sent.take(), 4, {3, 4, 0x40, 1}, {1, 0});

    // Once routing is off, the bus module's change sends nothing.
    Exchange(router, To2({3, 0x94, 0x20, 0}));
    EXPECT_EQ(bus.setValue(3, 0, 4, 0), aErrNone);
    EXPECT_TRUE(sent.take().empty());
}

TEST(VirtualModule, RefusesBusModulesAtTakenAddresses)
{
    // A bus module at 2, the router's own address, or at 4, where the first bus module already is,
    // makes construction throw.
    for (const uint8_t address : {2, 4}) {
        SCOPED_TRACE(address);
        ModuleConfig config = RouterConfig();
        config.busModules.back().moduleAddress = address;
        EXPECT_THROW(VirtualModule{config}, std::runtime_error);
    }
    ModuleConfig config = RouterConfig();
    // An I2C device at bus 0 address 6 clashes with bus module 6, and that throws too.
    config.contents.i2c.push_back(ksim::ModuleContents::I2CDevice::parse("0:6"));
    EXPECT_THROW(VirtualModule{config}, std::runtime_error);
}

} // namespace
