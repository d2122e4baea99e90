/*
 * Tests media playback under a manual clock, so that time moves only when a test advances it. The
 * fixture's player counts frame callbacks, which arrive on a media thread, and the testing helpers
 * expose each player's recorded state. The video tests cover frame timing, looping, pausing,
 * sources that fail to open, closing, and copying a frame into a drawing surface. The audio tests
 * play synthesized speech streams and check MediaEnded and MediaFailed.
 */
#include "platform/media.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/composition.h"
#include "platform/speech.h"
#include "platform/testing/async.h"
#include "platform/testing/composition.h"
#include "platform/testing/media.h"
#include "platform/testing/speech.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
namespace fs = std::filesystem;

namespace {

// TimeSpan counts 100-nanosecond ticks, so 1,000,000 ticks is 100 ms, one frame period of the 10
// frames-per-second test video.
constexpr TimeSpan kTenthOfASecond{1'000'000};

// A 10 frames-per-second video of 5 frames, and a player of it with its frame server on that
// counts the frames it is told about.
struct MediaTest : ::testing::Test {
  // Members are constructed in declaration order, so the manual clock exists before the player is
  // made and outlives it.
  pt::ManualClock clock;
  // The process id in the name keeps test processes running at the same time from writing the same
  // file.
  fs::path file = fs::temp_directory_path() / ("quorvel-media-" + std::to_string(getpid()) + ".mp4");
  MediaPlayer player;
  // Guards framesHeard and heardOnThisThread, which the frame handler updates from a media thread.
  std::mutex mutex;
  int framesHeard = 0;
  bool heardOnThisThread = false;

  MediaTest() {
    // Ten frames per second, one 320 by 240 stream of five frames, so the last frame is due at 400
    // ms.
    pt::WriteVideoFile(file, {10, {{320, 240, 5}}});
    player.IsVideoFrameServerEnabled(true);
    // The constructing thread's id is captured here and compared inside the handler, to show that
    // frames are never raised on the test thread.
    player.VideoFrameAvailable([this, test = std::this_thread::get_id()](const MediaPlayer&) {
      std::lock_guard lock(mutex);
      ++framesHeard;
      heardOnThisThread = heardOnThisThread || std::this_thread::get_id() == test;
    });
  }
  ~MediaTest() override { fs::remove(file); }

  std::wstring FileUri() {
    std::wstring path = pt::WindowsPath(file);
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return L"file:///" + path;
  }
  int Heard() {
    std::lock_guard lock(mutex);
    return framesHeard;
  }
  // Every test here makes only the fixture's player, so the first recorded player is that one.
  pt::PlayerState State() { return pt::MediaPlayers().at(0); }
};

}  // namespace

TEST_F(MediaTest, FramesComeOnTheClockOnAMediaThreadAndStopAtTheEnd) {
  player.Source(MediaSource::CreateFromUri(Uri(FileUri())));
  EXPECT_EQ(player.PlaybackSession().NaturalVideoWidth(), 0u);  // not open before it plays
  player.Play();
  // Advancing by zero delivers whatever is due now, here frame 0 at time 0, and it opens the video
  // so its size becomes known.
  clock.Advance(TimeSpan(0));
  EXPECT_EQ(Heard(), 1);
  EXPECT_EQ(State().frame, 0);
  EXPECT_EQ(player.PlaybackSession().NaturalVideoWidth(), 320u);
  EXPECT_EQ(player.PlaybackSession().NaturalVideoHeight(), 240u);

  // Two more periods bring frames 1 and 2, for three callbacks; the next ten periods have only
  // frames 3 and 4 left, so the count stops at five.
  clock.Advance(kTenthOfASecond * 2);
  EXPECT_EQ(Heard(), 3);
  clock.Advance(kTenthOfASecond * 10);
  EXPECT_EQ(Heard(), 5);  // the last frame stays
  EXPECT_EQ(State().frame, 4);
  EXPECT_FALSE(State().playing);
  EXPECT_FALSE(heardOnThisThread);

  // A video that has played to its end restarts at frame 0 on Play.
  player.Play();  // from the start again
  clock.Advance(TimeSpan(0));
  EXPECT_EQ(State().frame, 0);
}

TEST_F(MediaTest, LoopingStartsOverAndPauseHoldsTheFrame) {
  player.IsLoopingEnabled(true);
  player.Source(MediaSource::CreateFromUri(Uri(FileUri())));
  player.Play();
  // Frames 0 to 4 fall at 0 to 400 ms, frame 0 of loop 1 at 500 ms, and frame 1 at 600 ms, which
  // is seven callbacks so far.
  clock.Advance(kTenthOfASecond * 6);
  EXPECT_EQ(State().frame, 1);
  EXPECT_EQ(State().loop, 1);

  player.Pause();
  clock.Advance(kTenthOfASecond * 10);
  EXPECT_EQ(State().frame, 1);
  // Resuming raises frame 2 at once, the eighth callback, while the paused second added none.
  player.Play();  // the next frame comes at once
  clock.Advance(TimeSpan(0));
  EXPECT_EQ(State().frame, 2);
  EXPECT_EQ(Heard(), 8);
}

TEST_F(MediaTest, SourcesThatDoNotOpenPlayNothing) {
  pt::WriteFileBytes(fs::path(file).replace_extension(".txt"), {'h', 'i'});
  ASSERT_EQ(mkfifo(fs::path(file).replace_extension(".pipe").c_str(), 0600), 0);  // never waited on
  // The four sources are an unreachable host, a missing file, a file that is not video, and a
  // named pipe; the substr calls drop the four characters of ".mp4" before adding a new extension.
  for (std::wstring uri : {std::wstring(L"https://example.invalid/a.mp4"), FileUri() + L".missing",
                           FileUri().substr(0, FileUri().size() - 4) + L".txt",
                           FileUri().substr(0, FileUri().size() - 4) + L".pipe"}) {
    SCOPED_TRACE(to_string(uri));
    pt::WaitBound bound(to_string(uri));
    player.Source(MediaSource::CreateFromUri(Uri(uri)));
    player.Play();
    clock.Advance(kTenthOfASecond * 3);
    EXPECT_EQ(Heard(), 0);
    EXPECT_EQ(player.PlaybackSession().NaturalVideoWidth(), 0u);
  }
  fs::remove(fs::path(file).replace_extension(".txt"));
  fs::remove(fs::path(file).replace_extension(".pipe"));
  // A URI without a scheme fails when it is made, before any player sees it.
  EXPECT_THROW(Uri(L"no scheme"), hresult_error);
}

TEST_F(MediaTest, AClosedPlayerStopsAndRefusesEveryCall) {
  player.Source(MediaSource::CreateFromUri(Uri(FileUri())));
  player.Play();
  clock.Advance(TimeSpan(0));
  // Frame 0 was heard before Close; the three periods that follow must add nothing.
  player.Close();
  clock.Advance(kTenthOfASecond * 3);
  EXPECT_EQ(Heard(), 1);
  EXPECT_TRUE(State().closed);
  EXPECT_THROW(player.Play(), hresult_error);
  EXPECT_THROW(player.PlaybackSession(), hresult_error);
  player.Close();  // a second close is harmless
}

TEST_F(MediaTest, AFrameIsCopiedOnlyIntoASurfaceOpenForDrawingAndShowsOnceTheDrawEnds) {
  auto compositor = Compositor();
  com_ptr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                              D3D11_SDK_VERSION, device.put(), nullptr, nullptr),
            S_OK);
  CompositionGraphicsDevice graphics;
  ASSERT_EQ(compositor.as<ICompositorInteropLocal>()->CreateGraphicsDevice(device.get(), &graphics), S_OK);
  auto surface = graphics.CreateDrawingSurface2({320, 240}, DirectXPixelFormat::B8G8R8A8UIntNormalized,
                                                DirectXAlphaMode::Ignore);
  auto brush = compositor.CreateSurfaceBrush();
  brush.Surface(surface);
  auto visual = compositor.CreateSpriteVisual();
  visual.Brush(brush);

  player.Source(MediaSource::CreateFromUri(Uri(FileUri())));
  auto interop = surface.as<ICompositionDrawingSurfaceInteropLocal>();
  void* update = nullptr;
  POINT offset{};
  // The surface is open for drawing only between BeginDraw and EndDraw; the copy has to land
  // inside that window.
  ASSERT_EQ(interop->BeginDraw(nullptr, IDXGISurface::iid, &update, &offset), S_OK);
  com_ptr<IDXGISurface> dxgi;
  // attach takes over the reference that BeginDraw handed out, so the surface is released when
  // dxgi goes away.
  dxgi.attach(static_cast<IDXGISurface*>(update));
  IDirect3DSurface target;
  ASSERT_EQ(CreateDirect3D11SurfaceFromDXGISurface(dxgi.get(), &target), S_OK);
  EXPECT_THROW(player.CopyFrameToVideoSurface(target, {0, 0, 320, 240}), hresult_error);  // no frame yet

  player.Play();
  clock.Advance(TimeSpan(0));
  void* second = nullptr;
  // A second BeginDraw while the first is still open is refused.
  EXPECT_EQ(interop->BeginDraw(nullptr, IDXGISurface::iid, &second, &offset), DCOMPOSITION_ERROR_SURFACE_BEING_RENDERED);
  player.CopyFrameToVideoSurface(target, {0, 0, 320, 240});
  EXPECT_FALSE(pt::DescribeVisual(visual).frame);  // not before the draw ends
  EXPECT_EQ(interop->EndDraw(), S_OK);
  // The visual shows frame 0, at 320 by 240 over the full destination, only after EndDraw.
  EXPECT_EQ(pt::DescribeVisual(visual).frame, (pt::SurfaceFrame{0, 0, {320, 240}, {0, 0, 320, 240}}));
  try {
    player.CopyFrameToVideoSurface(target, {0, 0, 320, 240});  // the draw has ended
    ADD_FAILURE() << "copied into a surface that is not open";
  } catch (const hresult_error& error) {
    EXPECT_EQ(error.code(), DXGI_ERROR_INVALID_CALL);
  }
  // Checks that no surface is left open for drawing when the test ends.
  EXPECT_EQ(pt::LiveGraphicsObjects().surfacesBeingDrawn, 0);
}

// ---- audio of synthesized speech ----

namespace {

SpeechSynthesisStream SynthesizedStream(const std::wstring& text) {
  // Synthesis completes asynchronously; RunUntilIdle lets it finish so GetResults has a stream to
  // return.
  auto synthesis = SpeechSynthesizer().SynthesizeTextToStreamAsync(text);
  pt::RunUntilIdle();
  return synthesis.GetResults();
}

// Speech of `text` of a known length: 80 ms per character.
SpeechSynthesisStream SpeechStream(const std::wstring& text) {
  // Fixed synthesized bytes give a known duration: "hola" is four characters at 80 ms each, 320 ms
  // or 3,200,000 ticks.
  pt::SetSynthesizedBytes(text, pt::GeneratedSpeechWav(text, 1.0));
  return SynthesizedStream(text);
}

// What a player's audio events told, and on which thread.
struct Heard {
  std::mutex mutex;
  int ended = 0;
  std::vector<HRESULT> failures;
  bool onTestThread = false;

  // Both handlers record whether they ran on the thread that called Listen, which the tests expect
  // never happens.
  void Listen(const MediaPlayer& player) {
    auto here = std::this_thread::get_id();
    player.MediaEnded([this, here](const MediaPlayer&) {
      std::lock_guard lock(mutex);
      ++ended;
      onTestThread |= std::this_thread::get_id() == here;
    });
    player.MediaFailed([this, here](const MediaPlayer&, const MediaPlayerFailedEventArgs& args) {
      std::lock_guard lock(mutex);
      failures.push_back(args.ExtendedErrorCode());
      onTestThread |= std::this_thread::get_id() == here;
    });
  }
};

}  // namespace

TEST(MediaAudio, SpeechPlaysForItsDurationOnTheClockAndPauseHoldsThePosition) {
  pt::ManualClock clock;
  auto stream = SpeechStream(L"hola");  // 320 ms
  MediaPlayer player;
  Heard heard;
  heard.Listen(player);
  player.AudioCategory(MediaPlayerAudioCategory::Speech);
  player.CommandManager().IsEnabled(false);
  player.Source(MediaSource::CreateFromStream(stream, stream.ContentType()));
  EXPECT_EQ(stream.Position(), 0u);  // making the source leaves the stream as it was
  stream.Close();                     // the source keeps its own bytes

  auto state = pt::MediaPlayers().back();
  EXPECT_EQ(state.contentType, L"audio/wav");
  EXPECT_FALSE(state.playing);  // AutoPlay is off
  EXPECT_EQ(state.audioCategory, MediaPlayerAudioCategory::Speech);
  EXPECT_FALSE(state.commandManagerEnabled);

  player.Play();
  // Paused after 200 ms, and the ten seconds that follow leave the position and the ended count
  // unchanged.
  clock.Advance(TimeSpan(2'000'000));
  player.Pause();
  EXPECT_EQ(pt::MediaPlayers().back().audioPosition, TimeSpan(2'000'000));
  clock.Advance(TimeSpan(10'000'000));
  EXPECT_EQ(heard.ended, 0);
  player.Play();
  // 2,000,000 plus 1,199,999 ticks is one tick short of the 3,200,000-tick duration; the next tick
  // reaches the end, and RunUntilIdle delivers MediaEnded.
  clock.Advance(TimeSpan(1'199'999));
  EXPECT_EQ(heard.ended, 0);
  clock.Advance(TimeSpan(1));
  pt::RunUntilIdle();
  EXPECT_EQ(heard.ended, 1);
  EXPECT_FALSE(heard.onTestThread);
  state = pt::MediaPlayers().back();
  EXPECT_TRUE(state.ended);
  EXPECT_FALSE(state.playing);
  EXPECT_EQ(state.audioDuration, TimeSpan(3'200'000));

  // Played to its end, it starts again from the beginning.
  player.Play();
  // pt::EndPlayingAudio ends the restarted playback at once, so the later clock advance brings no
  // third MediaEnded.
  EXPECT_EQ(pt::EndPlayingAudio(), 1);
  EXPECT_EQ(heard.ended, 2);
  clock.Advance(TimeSpan(10'000'000));
  EXPECT_EQ(heard.ended, 2);
}

TEST(MediaAudio, BytesThatAreNoWavFailAndABreakOffFailsOnce) {
  pt::ManualClock clock;
  // Bytes that begin like a WAV header but stop short; the failure code is then compared exactly.
  pt::SetSynthesizedBytes(L"broken", {'R', 'I', 'F', 'F', 0, 0});
  MediaPlayer broken;
  Heard heardBroken;
  heardBroken.Listen(broken);
  broken.Source(MediaSource::CreateFromStream(SynthesizedStream(L"broken"), L"audio/wav"));
  broken.Play();
  pt::RunUntilIdle();
  EXPECT_EQ(heardBroken.failures, (std::vector<HRESULT>{static_cast<HRESULT>(0xC00D36C4)}));
  EXPECT_FALSE(heardBroken.onTestThread);

  MediaPlayer player;
  Heard heard;
  heard.Listen(player);
  // With AutoPlay on, setting the audio source starts it, so it is already playing before any Play
  // call.
  player.AutoPlay(true);
  player.Source(MediaSource::CreateFromStream(SpeechStream(L"hola"), L"audio/wav"));
  EXPECT_TRUE(pt::MediaPlayers().back().playing);
  EXPECT_EQ(pt::FailPlayingAudio(E_FAIL), 1);
  EXPECT_EQ(heard.failures, (std::vector<HRESULT>{E_FAIL}));
  clock.Advance(TimeSpan(10'000'000));  // its end never comes
  EXPECT_EQ(heard.ended, 0);
  // After the break-off nothing is left playing, so a second break-off affects no player.
  EXPECT_EQ(pt::FailPlayingAudio(E_FAIL), 0);

  // A closed player raises nothing more.
  player.Play();
  // Close drops the handlers, so nothing more is raised, and EndPlayingAudio finds no player to
  // end.
  player.Close();
  clock.Advance(TimeSpan(10'000'000));
  EXPECT_EQ(heard.ended, 0);
  EXPECT_EQ(pt::EndPlayingAudio(), 0);
}
