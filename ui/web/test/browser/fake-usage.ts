// Kept days of desktop usage for the fake bridge, in the form the statistics and detail commands
// answer: `days` days ending today (the page's clock), today with `windows` windows, today's lists at
// the top of the statistics only. Deterministic.

type Json = any;

export interface UsageSetup {
  days: number;
  windows?: number;
}

function dateBack(today: Date, back: number): string {
  const t = Date.UTC(today.getFullYear(), today.getMonth(), today.getDate()) - back * 86400000;
  return new Date(t).toISOString().slice(0, 10);
}

export function fakeUsage(setup: UsageSetup) {
  const now = new Date();
  const days: Json[] = [];
  const details: Json[] = [];
  for (let back = 0; back < setup.days; back++) {
    const date = dateBack(now, back);
    const minutes = 30 + ((back * 37) % 240);
    const windows: Json[] = [];
    const count = back === 0 ? (setup.windows ?? 3) : 3;
    for (let i = 0; i < count; i++)
      windows.push({ bucketKey: `editor|Report ${back}-${i}.txt|0x${(i + 1).toString(16)}`, secondsTotal: 60 + ((i * 7919) % 3600) });
    windows.push({ bucketKey: `chromium|Reading on day ${back}|0xffff`, secondsTotal: minutes * 60 });
    const screenHours = Array.from({ length: 24 }, (_, h) => (h >= 9 && h < 17 ? Math.floor((minutes * 60) / 8) : 0));
    days.push({
      date,
      windowTimes: windows,
      executableTimes: [
        { executablePath: "/usr/lib/chromium/chromium", secondsTotal: minutes * 60 },
        { executablePath: "/usr/bin/editor", secondsTotal: 600 },
      ],
      websiteTimes: [{ siteKey: `site${back}.example`, secondsTotal: 300 + back }],
      blockTotals: back % 3 === 1 ? [{ target: "video.example", kind: "website", count: back, bundleId: null }] : [],
    });
    details.push({ date, screenHours, appHours: [], siteHours: [], appSpans: [], siteSpans: [] });
  }
  // Today's lists travel once, at the top, as the daemon sends them.
  const day0 = days[0] ? { ...days[0] } : { windowTimes: [], executableTimes: [], websiteTimes: [] };
  if (days[0]) days[0] = { ...days[0], windowTimes: [], executableTimes: [], websiteTimes: [] };
  const statistics = {
    windowTimes: day0.windowTimes,
    executableTimes: day0.executableTimes,
    websiteTimes: day0.websiteTimes,
    windowFocusSegments: [],
    currentFocus: null,
    probeStatus: { capability: "full", missingPermission: null },
    days,
    recentBlocks: [{ unixMs: now.getTime() - 86400000 - 3600000, kind: "website", target: "video.example", profileIds: ["p-work"], bundleId: null }],
    profileRuns: [],
    profileDays: days.map((d: Json, i: number) => ({
      date: d.date,
      profiles: [{ profileId: "p-work", profileName: "Deep work", armedSeconds: 3600 + i, blockingSeconds: 1800, blockCount: i % 3 === 1 ? i : 0 }],
    })),
    profileTotals: [
      {
        profileId: "p-work",
        profileName: "Deep work",
        currentState: "armed",
        currentStreakSinceUnixMs: null,
        armedSecondsToday: 3600,
        blockingSecondsToday: 1800,
        armedSecondsTotal: 36000,
        blockingSecondsTotal: 18000,
        longestStreakMs: 0,
        streakCount: 0,
        dayStreak: 0,
        longestDayStreak: 0,
        firstSeenUnixMs: 0,
        lastOnUnixMs: 0,
        blockCountToday: 0,
        blockCountTotal: 42,
      },
    ],
  };
  return {
    statistics,
    detail: (dates: string[]) => ({ days: dates.length === 0 ? details : details.filter((d) => dates.includes(d.date)) }),
  };
}
