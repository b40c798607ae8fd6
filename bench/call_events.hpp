// Realistic AMI call-flow events for the benchmarks, with unique values.
//
// Each call is eight events as an Asterisk 16 PBX with timestamped events
// writes them: Newchannel, Dial, two BridgeEnter, QueueMemberStatus,
// VarSet, two Hangup. Six of the eight are of the kept types. Every event
// carries a Timestamp of its own, so no two events share a fingerprint.
//
// The fingerprint of a kept event (MD5 over the organisation and the values
// in byte order of their names) is computed here independently of the
// daemon, so a collector log of fingerprints proves which events arrived.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// One field of a template: its name and its value pattern. In a pattern a
// '%' and one letter stand for a value of the event (see CallEvents::value).
struct FieldPattern {
    std::string_view name;
    std::string_view value;
};

struct EventTemplate {
    bool kept;     // one of the types the daemon forwards
    char subject;  // 'a': the caller's channel, 'b': the agent's
    std::vector<FieldPattern> fields;
    std::vector<std::size_t> by_name;  // field indexes in byte order of names
};

// The fields describing one channel; with `dest`, the Dial event's block
// for the dialled channel.
inline std::vector<FieldPattern> channelBlock(bool dest = false) {
    struct Row {
        std::string_view name, value, dest_name, dest_value;
    };
    static constexpr std::array<Row, 14> kBlock = {{
        {"Channel", "%C", "DestChannel", "%D"},
        {"ChannelState", "6", "DestChannelState", "5"},
        {"ChannelStateDesc", "Up", "DestChannelStateDesc", "Ringing"},
        {"CallerIDNum", "%N", "DestCallerIDNum", "%M"},
        {"CallerIDName", "%n", "DestCallerIDName", "Agent %M"},
        {"ConnectedLineNum", "%K", "DestConnectedLineNum", "%N"},
        {"ConnectedLineName", "%k", "DestConnectedLineName", "%n"},
        {"Language", "en", "DestLanguage", "en"},
        {"AccountCode", "", "DestAccountCode", ""},
        {"Context", "%X", "DestContext", "from-queue"},
        {"Exten", "%E", "DestExten", "%M"},
        {"Priority", "1", "DestPriority", "1"},
        {"Uniqueid", "%U", "DestUniqueid", "%d"},
        {"Linkedid", "%L", "DestLinkedid", "%L"},
    }};
    std::vector<FieldPattern> out;
    for (const Row& r : kBlock)
        out.push_back(dest ? FieldPattern{r.dest_name, r.dest_value} : FieldPattern{r.name, r.value});
    return out;
}

inline std::vector<EventTemplate> callFlow() {
    auto head = [](std::string_view type, std::string_view privilege) {
        return std::vector<FieldPattern>{
            {"Event", type}, {"Privilege", privilege}, {"Timestamp", "%T"}, {"SystemName", "pbx-east-01"}};
    };
    auto join = [](std::vector<FieldPattern> a, const std::vector<FieldPattern>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<FieldPattern> bridge = {
        {"BridgeUniqueid", "%B"},         {"BridgeType", "basic"},     {"BridgeTechnology", "simple_bridge"},
        {"BridgeCreator", "<unknown>"},   {"BridgeName", "<unknown>"}, {"BridgeNumChannels", "%b"},
        {"BridgeVideoSourceMode", "none"}};
    std::vector<EventTemplate> flow = {
        {false, 'a', join(head("Newchannel", "call,all"), channelBlock()), {}},
        {true,
         'a',
         join(join(head("Dial", "call,all"), channelBlock()),
              join(channelBlock(true), {{"SubEvent", "Begin"}, {"DialString", "PJSIP/%M"}})),
         {}},
        {true, 'a', join(join(head("BridgeEnter", "call,all"), bridge), channelBlock()), {}},
        {true, 'b', join(join(head("BridgeEnter", "call,all"), bridge), channelBlock()), {}},
        {true,
         'b',
         join(head("QueueMemberStatus", "agent,all"), {{"Queue", "support-east"},
                                                       {"MemberName", "Agent %M"},
                                                       {"Interface", "PJSIP/%M"},
                                                       {"StateInterface", "PJSIP/%M"},
                                                       {"Membership", "dynamic"},
                                                       {"Penalty", "0"},
                                                       {"CallsTaken", "%Q"},
                                                       {"LastCall", "%P"},
                                                       {"LastPause", "0"},
                                                       {"LoginTime", "1699990000"},
                                                       {"InCall", "1"},
                                                       {"Status", "2"},
                                                       {"Paused", "0"},
                                                       {"PausedReason", ""},
                                                       {"Ringinuse", "0"},
                                                       {"Wrapuptime", "0"}}),
         {}},
        {false,
         'a',
         join(join(head("VarSet", "dialplan,all"), channelBlock()), {{"Variable", "BRIDGEPEER"}, {"Value", "%D"}}),
         {}},
        {true,
         'b',
         join(join(head("Hangup", "call,all"), channelBlock()), {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}}),
         {}},
        {true,
         'a',
         join(join(head("Hangup", "call,all"), channelBlock()), {{"Cause", "16"}, {"Cause-txt", "Normal Clearing"}}),
         {}},
    };
    for (auto& t : flow) {
        t.by_name.resize(t.fields.size());
        for (std::size_t i = 0; i < t.by_name.size(); ++i) t.by_name[i] = i;
        std::sort(t.by_name.begin(), t.by_name.end(),
                  [&](std::size_t x, std::size_t y) { return t.fields[x].name < t.fields[y].name; });
    }
    return flow;
}

// Writes events one after another into a caller's buffer.
class CallEvents {
  public:
    explicit CallEvents(std::string org) : org_(std::move(org)), flow_(callFlow()) { md_ = EVP_MD_CTX_new(); }
    ~CallEvents() { EVP_MD_CTX_free(md_); }
    CallEvents(const CallEvents&) = delete;
    CallEvents& operator=(const CallEvents&) = delete;

    // Appends the next event, CR LF line ends and the closing empty line
    // included. Returns whether it is of a kept type; if so, `hash`
    // receives its fingerprint as 32 lower-case hex digits.
    bool next(std::string& out, char hash[32]) {
        const EventTemplate& t = flow_[seq_ % flow_.size()];
        call_ = seq_ / flow_.size();
        subject_ = t.subject;
        const std::size_t start = out.size();
        std::array<std::pair<std::uint32_t, std::uint32_t>, 64> values{};  // offset, length
        for (std::size_t i = 0; i < t.fields.size(); ++i) {
            out.append(t.fields[i].name);
            out.append(": ");
            const std::size_t vs = out.size();
            render(t.fields[i].value, out);
            values[i] = {static_cast<std::uint32_t>(vs - start), static_cast<std::uint32_t>(out.size() - vs)};
            out.append("\r\n");
        }
        out.append("\r\n");
        ++seq_;
        if (!t.kept) return false;
        EVP_DigestInit_ex(md_, EVP_md5(), nullptr);
        EVP_DigestUpdate(md_, org_.data(), org_.size());
        for (std::size_t i : t.by_name) EVP_DigestUpdate(md_, out.data() + start + values[i].first, values[i].second);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md_, digest, &len);
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < 16; ++i) {
            hash[2 * i] = kHex[digest[i] >> 4];
            hash[2 * i + 1] = kHex[digest[i] & 0xF];
        }
        return true;
    }

    std::uint64_t produced() const { return seq_; }

    // Moves the sequence on by `n` events unwritten: another source's
    // events (a daemon's earlier backlog) then share no fingerprint.
    void skip(std::uint64_t n) { seq_ += n; }

  private:
    void number(std::string& out, const char* fmt, unsigned long long v) {
        char buf[48];
        const int n = std::snprintf(buf, sizeof buf, fmt, v);
        out.append(buf, static_cast<std::size_t>(n));
    }

    void render(std::string_view pattern, std::string& out) {
        const unsigned long long caller = 2 * call_, agent = 2 * call_ + 1;
        const bool a = subject_ == 'a';
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '%' || i + 1 == pattern.size()) {
                out.push_back(pattern[i]);
                continue;
            }
            switch (pattern[++i]) {
                case 'T': {  // unique per event
                    const unsigned long long us = 1700000000000000ULL + seq_ * 37;
                    number(out, "%llu", us / 1000000);
                    number(out, ".%06llu", us % 1000000);
                    break;
                }
                case 'C':
                    a ? channelA(out) : channelB(out);
                    break;
                case 'D':
                    channelB(out);
                    break;
                case 'U':
                    number(out, "1700000000.%llu", a ? caller : agent);
                    break;
                case 'd':
                    number(out, "1700000000.%llu", agent);
                    break;
                case 'L':
                    number(out, "1700000000.%llu", caller);
                    break;
                case 'N':
                    a ? callerNumber(out) : agentNumber(out);
                    break;
                case 'n':
                    a ? callerNumber(out) : (out.append("Agent "), agentNumber(out));
                    break;
                case 'K':
                    a ? agentNumber(out) : callerNumber(out);
                    break;
                case 'k':
                    a ? (out.append("Agent "), agentNumber(out)) : callerNumber(out);
                    break;
                case 'M':
                    agentNumber(out);
                    break;
                case 'X':
                    out.append(a ? "from-trunk" : "from-queue");
                    break;
                case 'E':
                    if (a)
                        out.append("8005550100");
                    else
                        agentNumber(out);
                    break;
                case 'B':
                    number(out, "6a1f0c2e-8d4b-4e0f-9c3a-%012llx", call_);
                    break;
                case 'b':
                    out.push_back(subject_ == 'a' ? '1' : '2');
                    break;
                case 'Q':
                    number(out, "%llu", call_ / 200 + 1);
                    break;
                case 'P':
                    number(out, "%llu", 1700000000 + call_);
                    break;
                default:
                    out.push_back(pattern[i]);
            }
        }
    }
    void channelA(std::string& out) { number(out, "PJSIP/carrier-%08llx", 2 * call_); }
    void channelB(std::string& out) {
        out.append("PJSIP/");
        agentNumber(out);
        number(out, "-%08llx", 2 * call_ + 1);
    }
    void callerNumber(std::string& out) { number(out, "+1555%07llu", call_ % 10000000); }
    void agentNumber(std::string& out) { number(out, "%llu", 1000 + call_ % 200); }

    std::string org_;
    std::vector<EventTemplate> flow_;
    EVP_MD_CTX* md_ = nullptr;
    std::uint64_t seq_ = 0;
    std::uint64_t call_ = 0;
    char subject_ = 'a';
};

}  // namespace bench
