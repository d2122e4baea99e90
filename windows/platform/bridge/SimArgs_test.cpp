/*
 * Drives every registered sim action through its handler with a null window and checks the exact
 * answer text. The first test gives each action the fields it needs plus an unknown "zz", and
 * expects that field to be named. The second walks a table of wrong and right fields, where right
 * fields reach the absent window. The third builds a network of wired and Wi-Fi adapters and
 * checks which links network-down takes away.
 */
#include "platform/bridge/SimArgs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/testing/network.h"
#include "platform/text.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// What the sim answers to the line {"sim": sim, ...fields}, run without a main window.
std::optional<std::string> Answer(const std::string& sim, const std::string& fields) {
  // The fields must parse to a JSON object. "sim" is set after parsing, so it replaces any "sim"
  // the fields carry.
  JSValueObject line = ParseJson(fields).AsObject();
  line["sim"] = JSValue(sim);
  // at throws for a name that is not registered, which fails the test. With the null window, an
  // action whose fields pass goes on to the part that needs the window and answers with that
  // instead.
  return bridge::RegisteredSimActions().at(sim).action(JSValue(std::move(line)), nullptr);
}

}  // namespace

// Every action reads its fields through the shared reader, so every one refuses a field it does
// not know rather than acting as if it were not there. A field it needs is given right, since a
// field it refuses is named first.
TEST(SimArgs, EverySimRefusesAFieldItDoesNotTake) {
  // The fields each of these actions requires, given valid, so that an action's first complaint is
  // the unknown "zz" rather than a missing or refused field. Actions not listed need no field.
  const std::map<std::string, std::string> needed = {
      {"dialog", R"("answer":"cancel")"},
      {"key", R"("key":"ctrl","down":true)"},
      {"layoutView", R"("tag":1)"},
      {"mountView", R"("tag":1)"},
      {"moveToMonitor", R"("dpi":96)"},
      {"pressKey", R"("key":"F11")"},
      {"process-age", R"("seconds":1)"},
      {"serve-folder", R"("folder":"/","port":8443)"},
      {"service", R"("name":"MariaDBQuorvel","state":"running")"},
      {"speech-hypothesis", R"("text":"un")"},
      {"speech-result", R"("text":"un")"},
      {"unmountView", R"("tag":1)"},
      {"wheel", R"("x":1,"y":1)"},
  };
  const auto sims = bridge::RegisteredSimActions();
  // Guards against an empty or cut-short registry, with which the loop below would pass without
  // testing anything.
  ASSERT_GE(sims.size(), 30u);
  for (auto& [name, sim] : sims) {
    SCOPED_TRACE(name);
    // Appended, as g++ 12 at -O3 takes this concatenation for an overlapping copy (-Wrestrict).
    std::string line = "{";
    // For "key" the line becomes {"key":"ctrl","down":true,"id":1,"zz":true}; for an unlisted
    // action it is just {"id":1,"zz":true}.
    if (auto fields = needed.find(name); fields != needed.end()) line.append(fields->second).append(",");
    line.append(R"("id":1,"zz":true})");
    // Error skips "id", so "zz" is the one field no action reads.
    EXPECT_EQ(Answer(name, line), name + " takes no \"zz\"");
  }
  // network-down does not read "connectivity", so it is unknown there and named.
  EXPECT_EQ(Answer("network-down", R"({"connectivity":"local"})"), "network-down takes no \"connectivity\"");
  // With "cancel" the dialog action never reads "path", so a path given with it is refused as
  // unknown rather than ignored.
  EXPECT_EQ(Answer("dialog", R"({"answer":"cancel","path":"a.pdf"})"), "dialog takes no \"path\"");
}

// Each sim names the field that is of the wrong kind, out of range or missing; a whole number may
// come as a double. Fields that pass reach what needs the window, which is not there.
TEST(SimArgs, AWrongFieldIsRefusedByNameAndAWholeDoubleIsTaken) {
  // The answer of an action whose fields all passed and which then needs the main window, absent
  // here.
  constexpr char kGone[] = "the main window is gone";
  struct Case {
    const char* sim;
    const char* fields;
    // The expected answer; std::nullopt would mean the action succeeded.
    std::optional<std::string> answer;
  } cases[] = {
      {"expectWindow", R"({"foreground":"no"})", "\"foreground\" must be true or false"},
      {"expectWindow", R"({"visible":true,"minimized":0})", "\"minimized\" must be true or false"},
      {"expectWindow", R"({"foreground":false})", kGone},
      {"expectPresenter", R"({"fullScreen":"yes"})", "\"fullScreen\" must be true or false"},
      {"expectPresenter", R"({"maximized":true})", kGone},
      {"expectScale", R"({"scaleFactor":"1"})", "\"scaleFactor\" must be a number from 0 to 100"},
      {"expectScale", R"({"iconSize":16.5})", "\"iconSize\" must be a whole number from 0 to 1024"},
      {"expectScale", R"({"iconSize":16.0,"width":800})", kGone},
      {"pressKey", R"({"key":"F11","repeats":"lots"})", "\"repeats\" must be a whole number from 0 to 100"},
      {"pressKey", R"({"key":"F11","repeats":101})", "\"repeats\" must be a whole number from 0 to 100"},
      {"pressKey", R"({"key":"F11","repeats":100})", kGone},
      {"pressKey", R"({"key":"f11"})", "\"key\" must be \"F11\", a letter or a virtual-key number"},
      {"pressKey", R"({"key":"F11","ctrl":1})", "\"ctrl\" must be true or false"},
      {"pressKey", R"({"key":122.0,"repeats":3.0})", kGone},
      {"moveToMonitor", R"({})", "\"dpi\" must be a whole number from 48 to 960"},
      {"moveToMonitor", R"({"dpi":"144"})", "\"dpi\" must be a whole number from 48 to 960"},
      {"moveToMonitor", R"({"dpi":144.5})", "\"dpi\" must be a whole number from 48 to 960"},
      {"moveToMonitor", R"({"dpi":144.0})", kGone},
      {"moveToMonitor", R"({"dpi":48})", kGone},
      {"showTouchKeyboard", R"({"left":"a","top":0,"right":10,"bottom":10})",
       "\"left\" must be a whole number from -2147483648 to 2147483647"},
      {"showTouchKeyboard", R"({"left":0})", "\"top\" must be a whole number from -2147483648 to 2147483647"},
      {"showTouchKeyboard", R"({"left":10,"top":0,"right":5,"bottom":10})", "\"right\" must be at least \"left\""},
      {"wheel", R"({"y":1})", "\"x\" must be a number from -1000000 to 1000000"},
      {"wheel", R"({"x":1,"y":1,"delta":40000})", "\"delta\" must be a whole number from -32768 to 32767"},
      {"wheel", R"({"x":1,"y":1,"device":"stylus"})", "\"device\" must be \"mouse\", \"touchpad\", \"touch\" or \"pen\""},
      {"wheel", R"({"x":1,"y":1,"horizontal":"yes"})", "\"horizontal\" must be true or false"},
      {"wheel", R"({"x":1.5,"y":2,"delta":-120.0,"device":"pen"})", kGone},
      {"key", R"({"key":"alt","down":true})", "\"key\" must be \"ctrl\" or \"shift\""},
      {"key", R"({"key":"ctrl"})", "\"down\" must be true or false"},
      {"mountView", R"({"tag":"10"})", "\"tag\" must be a whole number from 1 to 2147483647"},
      {"mountView", R"({"tag":10,"width":-1})", "\"width\" must be a number from 0 to 1000000"},
      {"mountView", R"({"tag":10,"scale":0})", "\"scale\" must be a number from 0.1 to 10"},
      {"mountView", R"({"tag":10,"props":[1]})", "\"props\" must be an object"},
      {"mountView", R"({"tag":10,"component":""})", "\"component\" must be a non-empty string"},
      {"layoutView", R"({"x":1})", "\"tag\" must be a whole number from 1 to 2147483647"},
      {"unmountView", R"({"tag":0})", "\"tag\" must be a whole number from 1 to 2147483647"},
      {"dialog", R"({"answer":"maybe"})", "\"answer\" must be \"path\", \"cancel\" or \"fail\""},
      // A refused field is named before the fields its action then had no reason to read.
      {"dialog", R"({"answer":"pth","path":"a.pdf"})", "\"answer\" must be \"path\", \"cancel\" or \"fail\""},
      {"dialog", R"({"answer":"path","path":""})", "\"path\" must be a non-empty string"},
      {"dialog", R"({"answer":"fail","code":1})", "\"code\" must be a failure code, such as 2147500037 (0x80004005)"},
      {"dialog", R"({"answer":"fail","code":"E_FAIL"})", "\"code\" must be a whole number from -2147483648 to 4294967295"},
      {"dialog", R"({"answer":"fail","message":7})", "\"message\" must be a string"},
      {"network-down", R"({"type":"cable"})", "\"type\" must be \"ethernet\" or \"wifi\""},
      {"network-down", R"({"type":"ethernet","ssid":"Terraza"})", "\"ssid\" must be left out when \"type\" is \"ethernet\""},
      {"network-up", R"({"connectivity":"full"})", "\"connectivity\" must be \"internet\", \"constrained\" or \"local\""},
      {"network-up", R"({"type":"wifi","ssid":5})", "\"ssid\" must be a non-empty string"},
      {"service", R"({"state":"running"})", "\"name\" must be a non-empty string"},
      {"service", R"({"name":"MariaDBQuorvel","state":"gone"})",
       "\"state\" must be \"running\", \"stopped\", \"start_pending\", \"stop_pending\", \"paused\" or \"not_installed\""},
      {"toast-click", R"({"index":"last"})", "\"index\" must be a whole number from 0 to 2147483647"},
      {"toast-click", R"({"index":0.0})", "no toast has been shown"},
      {"speech-result", R"({"text":["un","cafe"]})", "\"text\" must be a string"},
      {"speech-hypothesis", R"({})", "\"text\" must be a string"},
      {"speech-complete", R"({"status":"done"})",
       "\"status\" must be \"success\", \"timeout\", \"audio_quality\", \"network\", \"microphone_unavailable\" or \"unknown\""},
      {"audio-quanta", R"({"count":-1})", "\"count\" must be a whole number from 0 to 100000"},
      {"audio-quanta", R"({"count":2.0})", "no audio graph is running"},
      {"microphone-tone", R"({"hz":30000})", "\"hz\" must be a number from 0 to 20000"},
      {"microphone-tone", R"({"ms":-5})", "\"ms\" must be a number from 0 to 60000"},
      {"microphone-tone", R"({"level":"loud"})", "\"level\" must be a number from 0 to 1"},
      {"capture-device", R"({"present":"no"})", "\"present\" must be true or false"},
      {"capture-device", R"({"echo_cancellation":1})", "\"echo_cancellation\" must be true or false"},
      {"microphone-access", R"({"status":"granted"})",
       "\"status\" must be \"allowed\", \"prompt\", \"denied_by_user\", \"denied_by_system\" or \"not_declared\""},
      {"serve-folder", R"({"folder":"/nonexistent/quorvel","port":8443})", "\"folder\" must be a folder"},
      {"serve-folder", R"({"folder":"/","port":0})", "\"port\" must be a whole number from 1 to 65535"},
      {"serve-folder", R"({"folder":"/","port":65535,"dropAfter":-1})",
       "\"dropAfter\" must be a whole number from 0 to 9223372036854775807"},
      {"serve-folder", R"({"folder":"/","port":8443,"dropAfter":-1})",
       "\"dropAfter\" must be a whole number from 0 to 9223372036854775807"},
      {"next-registration", R"({"hold":"yes"})", "\"hold\" must be true or false"},
      {"next-registration", R"({"errorText":false})", "\"errorText\" must be a string"},
  };
  for (auto& c : cases) {
    // The trace carries both the sim and its fields, so a failing row can be told apart from the
    // many rows for the same action.
    SCOPED_TRACE(std::string(c.sim) + " " + c.fields);
    // Pairs such as iconSize 16.5 and 16.0, or dpi 144.5 and 144.0, show that a double is taken
    // only when it holds a whole number. A missing, mistyped or out-of-range value all get the
    // same range wording.
    EXPECT_EQ(Answer(c.sim, c.fields), c.answer);
  }
}

// {"type"} and {"ssid"} say which link is lost; the others stay as they were.
TEST(SimArgs, NetworkDownLosesOnlyTheLinkItNames) {
  auto world = pt::DefaultNetwork();  // "Ethernet", the loopback, and the wired profile
  // A Wi-Fi adapter beside the default wired one, so that network-down has two links to choose
  // between.
  pt::AdapterSpec wifi;
  // The adapter's own GUID, which the profile below refers to through adapterId.
  wifi.id = GUID{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  wifi.friendlyName = L"Wi-Fi";
  wifi.ifType = IF_TYPE_IEEE80211;
  wifi.ipv4 = "192.168.0.31";
  wifi.gateways = {"192.168.0.1"};
  world.adapters.push_back(wifi);
  pt::ProfileSpec terraza;
  // The name is also the SSID, which is what {"ssid":"Terraza"} matches in the cases below.
  terraza.name = terraza.ssid = L"Terraza";
  terraza.wlan = true;
  terraza.adapterId = wifi.id;
  world.profiles.push_back(terraza);

  // Lists each adapter as the first four letters of its name, with + for up and - for down, then
  // the names of the profiles still present. The untouched world reads "Ethe+ Loop+ Wi-F+ Red del
  // local Terraza ".
  auto state = [] {
    std::string text;
    auto now = pt::CurrentNetwork();
    for (auto& adapter : now.adapters) text += to_string(adapter.friendlyName).substr(0, 4) + (adapter.up ? "+ " : "- ");
    for (auto& profile : now.profiles) text += to_string(profile.name) + " ";
    return text;
  };
  struct Case {
    const char* fields;
    std::optional<std::string> answer;
    // The state once the line has run. With {} both links go down and only the loopback stays up,
    // with no profile left.
    std::string after;
  } cases[] = {
      {R"({"type":"wifi"})", std::nullopt, "Ethe+ Loop+ Wi-F- Red del local "},
      {R"({"type":"ethernet"})", std::nullopt, "Ethe- Loop+ Wi-F+ Terraza "},
      {R"({"ssid":"Terraza"})", std::nullopt, "Ethe+ Loop+ Wi-F- Red del local "},
      {R"({"type":"wifi","ssid":"Patio"})", "the till is not connected to the Wi-Fi \"Patio\"",
       "Ethe+ Loop+ Wi-F+ Red del local Terraza "},
      {R"({})", std::nullopt, "Ethe- Loop+ Wi-F- "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The world is reset before every case, so each case starts with both links up.
    pt::SetNetwork(world);
    EXPECT_EQ(Answer("network-down", c.fields), c.answer);
    // For the "Patio" case, the refusal leaves every adapter and profile as it was.
    EXPECT_EQ(state(), c.after);
  }
  pt::SetNetwork(world);
  ASSERT_EQ(Answer("network-down", R"({"type":"wifi"})"), std::nullopt);
  // With no reset in between, a second Wi-Fi drop finds no Wi-Fi adapter up and says so. The
  // ASSERT above stops the test if the first drop itself failed.
  EXPECT_EQ(Answer("network-down", R"({"type":"wifi"})"), "no Wi-Fi adapter is up") << "it is down already";
}
