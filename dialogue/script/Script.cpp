#include "Script.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace flashmon {

namespace {

// The error values that end a script and that no pcall inside it may keep: their addresses
// are what the script sees, as light userdata it cannot make.
char kStopKey;
char kExitKey;

// A line the board never ends is cut here, so that a script waiting on it holds bounded memory.
constexpr std::size_t kLongestPartial = 64u << 10;
// Instructions between two looks at Stop: an endless loop ends well within a second.
constexpr int kStopLookEvery = 1000;

TScript& Self(lua_State* L) { return **static_cast<TScript**>(lua_getextraspace(L)); }

// Lua's errors jump over C++ frames: what can raise one (a check, a push) runs with no object
// that needs its destructor alive, and host calls run in their own frame before any raise.
[[noreturn]] void RaiseKey(lua_State* L, char* Key) {
    lua_pushlightuserdata(L, Key);
    lua_error(L);
    __builtin_unreachable();
}

// Runs a host call; on failure leaves "file:line: why" on the stack and returns false.
template <class Call>
bool HostCall(lua_State* L, Call&& call) {
    std::string error;
    if (call(error)) return true;
    luaL_where(L, 1);
    lua_pushlstring(L, error.data(), error.size());
    lua_concat(L, 2);
    return false;
}

int LSend(lua_State* L) {
    std::size_t n = 0;
    const char* p = luaL_checklstring(L, 1, &n);
    if (!HostCall(L, [&](std::string& e) { return Self(L).Host().Send(std::string(p, n), e); })) return lua_error(L);
    return 0;
}

int LBreak(lua_State* L) {
    const lua_Integer ms = luaL_optinteger(L, 1, 250);
    luaL_argcheck(L, ms > 0 && ms <= 60000, 1, "a break lasts 1 to 60000 ms");
    if (!HostCall(L, [&](std::string& e) { return Self(L).Host().Break(static_cast<int>(ms), e); }))
        return lua_error(L);
    return 0;
}

int LDtr(lua_State* L) {
    luaL_checkany(L, 1);
    const bool on = lua_toboolean(L, 1) != 0;
    if (!HostCall(L, [&](std::string& e) { return Self(L).Host().SetDtr(on, e); })) return lua_error(L);
    return 0;
}

int LRts(lua_State* L) {
    luaL_checkany(L, 1);
    const bool on = lua_toboolean(L, 1) != 0;
    if (!HostCall(L, [&](std::string& e) { return Self(L).Host().SetRts(on, e); })) return lua_error(L);
    return 0;
}

int LReset(lua_State* L) {
    if (!HostCall(L, [&](std::string& e) { return Self(L).Host().Reset(e); })) return lua_error(L);
    return 0;
}

int LFlash(lua_State* L) {
    const char* image = luaL_checkstring(L, 1);
    int status = 0;
    {
        std::string name;
        status = Self(L).Host().Flash(image, name);
        lua_pushinteger(L, status);
        lua_pushlstring(L, name.data(), name.size());
    }
    if (Self(L).StopWanted()) RaiseKey(L, &kStopKey);
    return 2;
}

int LLog(lua_State* L) {
    std::size_t n = 0;
    const char* p = luaL_tolstring(L, 1, &n);
    Self(L).Host().Log(std::string(p, n));
    return 0;
}

// print() as Lua has it, into the log: a window has no standard output to read.
int LPrint(lua_State* L) {
    const int count = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    std::size_t n = 0;
    const char* p = lua_tolstring(L, -1, &n);
    Self(L).Host().Log(std::string(p, n));
    return 0;
}

int LResult(lua_State* L) {
    std::size_t nn = 0, vn = 0;
    const char* name = luaL_checklstring(L, 1, &nn);
    const char* value = luaL_tolstring(L, 2, &vn);
    Self(L).Host().Result(std::string(name, nn), std::string(value, vn));
    return 0;
}

int LSleep(lua_State* L) {
    const lua_Integer ms = luaL_checkinteger(L, 1);
    luaL_argcheck(L, ms >= 0, 1, "a sleep is 0 ms or more");
    if (!Self(L).Sleep(std::chrono::milliseconds(ms))) RaiseKey(L, &kStopKey);
    return 0;
}

// exit(code): the script ends here with code (0 when none is given), whatever pcall says.
int LExit(lua_State* L) {
    lua_Integer code = 0;
    if (lua_isboolean(L, 1)) code = lua_toboolean(L, 1) ? 0 : 1;
    else code = luaL_optinteger(L, 1, 0);
    luaL_argcheck(L, code >= 0 && code <= 255, 1, "an exit code is 0 to 255");
    Self(L).SetExitCode(static_cast<int>(code));
    RaiseKey(L, &kExitKey);
}

double SteadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int LNow(lua_State* L) {
    lua_pushnumber(L, SteadyMs());
    return 1;
}

// next_text(deadline_ms or nil, seen_partial or nil, whole_only): the oldest whole line not yet
// taken, or (unless whole_only) what has come of the next one when it differs from
// seen_partial; waits for one until the deadline. Returns text, whole; nil at the deadline.
int LNextText(lua_State* L) {
    const bool forever = lua_isnoneornil(L, 1);
    const double deadlineMs = forever ? 0 : luaL_checknumber(L, 1);
    std::size_t seenLength = 0;
    const char* seen = lua_isnoneornil(L, 2) ? nullptr : luaL_checklstring(L, 2, &seenLength);
    const bool wholeOnly = lua_toboolean(L, 3) != 0;
    bool stopped = false;
    {
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double, std::milli>(deadlineMs)));
        const std::string seenText = seen ? std::string(seen, seenLength) : std::string();
        TScript::TNext next = Self(L).NextText(deadline, forever, seen ? &seenText : nullptr, wholeOnly);
        stopped = next.Stopped;
        if (!stopped && next.Got) {
            lua_pushlstring(L, next.Text.data(), next.Text.size());
            lua_pushboolean(L, next.Whole);
        } else {
            lua_pushnil(L);
            lua_pushboolean(L, 0);
        }
    }
    if (stopped) RaiseKey(L, &kStopKey);
    return 2;
}

// take(whole, partial_bytes): the line looked at is used up.
int LTake(lua_State* L) {
    const bool whole = lua_toboolean(L, 1) != 0;
    const lua_Integer bytes = luaL_optinteger(L, 2, 0);
    Self(L).Take(whole, static_cast<std::size_t>(std::max<lua_Integer>(bytes, 0)));
    return 0;
}

void StopHook(lua_State* L, lua_Debug*) {
    if (Self(L).StopWanted()) RaiseKey(L, &kStopKey);
}

// The script's own functions that are easier said in Lua. Its arguments: the two keys and the
// primitives above. pcall, xpcall and coroutine.resume pass the keys on, so that neither
// Stop nor exit() can be caught.
constexpr const char* kPrelude = R"lua(
local STOP, EXIT, next_text, take, now = ...
local raw_pcall, raw_xpcall, raw_resume = pcall, xpcall, coroutine.resume
local find, type, ipairs, error, tostring = string.find, type, ipairs, error, tostring
local function ours(e) return e == STOP or e == EXIT end
local function pass(ok, ...)
  if not ok and ours((...)) then error((...), 0) end
  return ok, ...
end
pcall = function(f, ...) return pass(raw_pcall(f, ...)) end
xpcall = function(f, handler, ...)
  return pass(raw_xpcall(f, function(e) if ours(e) then return e end return handler(e) end, ...))
end
coroutine.resume = function(co, ...) return pass(raw_resume(co, ...)) end

function plain(text)
  return (string.gsub(text, "[%^%$%(%)%%%.%[%]%*%+%-%?]", "%%%0"))
end

local function deadline_of(timeout, name)
  if timeout == nil then return nil end
  if type(timeout) ~= "number" or timeout < 0 then
    error(name .. ": the time-out is a number of milliseconds, 0 or more", 3)
  end
  return now() + timeout
end

function expect(patterns, timeout)
  if type(patterns) ~= "table" then patterns = { patterns } end
  if #patterns == 0 then error("expect: no pattern given", 2) end
  for i, p in ipairs(patterns) do
    if type(p) ~= "string" then error("expect: pattern " .. i .. " is not text", 2) end
    local ok, why = raw_pcall(find, "", p)
    if not ok then error("expect: pattern " .. i .. " (" .. p .. "): " .. tostring(why), 2) end
  end
  local deadline = deadline_of(timeout, "expect")
  local seen
  while true do
    local text, whole = next_text(deadline, seen, false)
    if text == nil then return nil end
    for i, p in ipairs(patterns) do
      local _, last = find(text, p)
      if last then
        take(whole, last)
        return i, text
      end
    end
    if whole then take(true, 0); seen = nil else seen = text end
  end
end

function line(timeout)
  local text = next_text(deadline_of(timeout, "line"), nil, true)
  if text ~= nil then take(true, 0) end
  return text
end
)lua";

}  // namespace

TScript::TScript(TScriptHost& Host) : FHost(Host) {}

TScript::~TScript() = default;

void TScript::Received(const char* Bytes, std::size_t Count) {
    if (Count == 0) return;
    {
        std::lock_guard lock(FMutex);
        for (std::size_t i = 0; i < Count; ++i) {
            const char c = Bytes[i];
            if (c == '\r') continue;  // a script's lines end at the line feed, without the return
            if (c != '\n' && FPartial.size() < kLongestPartial) {
                FPartial.push_back(c);
                continue;
            }
            if (FLines.size() == kKeptLines) {
                FLines.pop_front();
                ++FDropped;
            }
            FLines.push_back(std::move(FPartial));
            FPartial.clear();
            if (c != '\n') FPartial.push_back(c);
        }
    }
    FChanged.notify_all();
}

std::uint64_t TScript::DroppedLines() const {
    std::lock_guard lock(FMutex);
    return FDropped;
}

void TScript::Stop(const std::string& Why) {
    {
        std::lock_guard lock(FMutex);
        if (!FRunning || FStop) return;
        FStop = true;
        FStopWhy = Why;
    }
    FChanged.notify_all();
}

bool TScript::StopWanted() const {
    std::lock_guard lock(FMutex);
    return FStop;
}

TScript::TNext TScript::NextText(std::chrono::steady_clock::time_point Deadline, bool Forever,
                                 const std::string* SeenPartial, bool WholeOnly) {
    TNext next;
    std::unique_lock lock(FMutex);
    for (;;) {
        if (FStop) {
            next.Stopped = true;
            return next;
        }
        if (!FLines.empty()) {
            next.Got = next.Whole = true;
            next.Text = FLines.front();
            return next;
        }
        if (!WholeOnly && !FPartial.empty() && (!SeenPartial || *SeenPartial != FPartial)) {
            next.Got = true;
            next.Text = FPartial;
            return next;
        }
        if (Forever) {
            FChanged.wait(lock);
        } else if (FChanged.wait_until(lock, Deadline) == std::cv_status::timeout) {
            // What came with the deadline still counts.
            if (!FStop && (!FLines.empty() ||
                           (!WholeOnly && !FPartial.empty() && (!SeenPartial || *SeenPartial != FPartial))))
                continue;
            return next;
        }
    }
}

void TScript::Take(bool Whole, std::size_t PartialBytes) {
    std::lock_guard lock(FMutex);
    if (Whole) {
        if (!FLines.empty()) FLines.pop_front();
    } else {
        FPartial.erase(0, std::min(PartialBytes, FPartial.size()));
    }
}

bool TScript::Sleep(std::chrono::milliseconds For) {
    std::unique_lock lock(FMutex);
    return !FChanged.wait_for(lock, For, [this] { return FStop; });
}

TScript::TOutcome TScript::Run(const std::string& Path, const std::vector<std::string>& Args) {
    lua_State* L = luaL_newstate();
    if (!L) return {TOutcome::TKind::Failed, 0, "no memory for a script"};
    // Text only: a precompiled chunk can crash the interpreter.
    const int status = luaL_loadfilex(L, Path.c_str(), "t");
    return Execute(L, status, Args, Path);
}

TScript::TOutcome TScript::RunText(const std::string& Text, const std::string& Name,
                                   const std::vector<std::string>& Args) {
    lua_State* L = luaL_newstate();
    if (!L) return {TOutcome::TKind::Failed, 0, "no memory for a script"};
    const std::string chunk = "@" + Name;
    const int status = luaL_loadbufferx(L, Text.data(), Text.size(), chunk.c_str(), "t");
    return Execute(L, status, Args, Name);
}

TScript::TOutcome TScript::Execute(lua_State* L, int LoadStatus, const std::vector<std::string>& Args,
                                   const std::string& Name) {
    {
        std::lock_guard lock(FMutex);
        FRunning = true;
        FStop = false;
        FStopWhy.clear();
        FLines.clear();
        FPartial.clear();
        FExitCode = 0;
    }
    *static_cast<TScript**>(lua_getextraspace(L)) = this;
    TOutcome outcome;
    if (LoadStatus != LUA_OK) {
        std::string why = lua_tostring(L, -1) ? lua_tostring(L, -1) : "cannot load it";
        if (why.find(Name) == std::string::npos) why = Name + ": " + why;  // every message names its script
        outcome = {TOutcome::TKind::Failed, 0, why};
    } else {
        const int chunk = lua_gettop(L);
        luaL_openlibs(L);
        static const luaL_Reg functions[] = {
            {"send", LSend},   {"break_", LBreak}, {"dtr", LDtr},     {"rts", LRts},   {"reset", LReset},
            {"flash", LFlash}, {"log", LLog},      {"print", LPrint}, {"result", LResult},
            {"sleep", LSleep}, {"exit", LExit},    {nullptr, nullptr}};
        lua_pushglobaltable(L);
        luaL_setfuncs(L, functions, 0);
        lua_pop(L, 1);
        // os.exit would end the whole program, the window with it: it ends the script instead.
        lua_getglobal(L, "os");
        lua_pushcfunction(L, LExit);
        lua_setfield(L, -2, "exit");
        lua_pop(L, 1);
        lua_createtable(L, static_cast<int>(Args.size()), 1);
        lua_pushstring(L, Name.c_str());
        lua_rawseti(L, -2, 0);
        for (std::size_t i = 0; i < Args.size(); ++i) {
            lua_pushstring(L, Args[i].c_str());
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setglobal(L, "arg");

        int status = luaL_loadbufferx(L, kPrelude, std::char_traits<char>::length(kPrelude), "=script prelude", "t");
        if (status == LUA_OK) {
            lua_pushlightuserdata(L, &kStopKey);
            lua_pushlightuserdata(L, &kExitKey);
            lua_pushcfunction(L, LNextText);
            lua_pushcfunction(L, LTake);
            lua_pushcfunction(L, LNow);
            status = lua_pcall(L, 5, 0, 0);
        }
        if (status == LUA_OK) {
            lua_sethook(L, StopHook, LUA_MASKCOUNT, kStopLookEvery);
            lua_pushvalue(L, chunk);
            for (std::size_t i = 0; i < Args.size(); ++i) lua_pushstring(L, Args[i].c_str());
            status = lua_pcall(L, static_cast<int>(Args.size()), 0, 0);
        }
        if (status == LUA_OK) {
            outcome = {TOutcome::TKind::Finished, 0, {}};
        } else if (lua_touserdata(L, -1) == &kExitKey) {
            outcome = {TOutcome::TKind::Exited, FExitCode, {}};
        } else if (lua_touserdata(L, -1) == &kStopKey) {
            std::lock_guard lock(FMutex);
            outcome = {TOutcome::TKind::Stopped, 0, FStopWhy};
        } else if (const char* message = lua_tostring(L, -1)) {
            outcome = {TOutcome::TKind::Failed, 0, message};
        } else {
            outcome = {TOutcome::TKind::Failed, 0,
                       Name + ": the script raised an error that is not text (" + luaL_typename(L, -1) + ")"};
        }
    }
    lua_close(L);
    std::lock_guard lock(FMutex);
    FRunning = false;
    FStop = false;
    return outcome;
}

}  // namespace flashmon
