// The page of the desktop application: navigation, routes and the shell's bridge.

import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Client, TraceIds, browserRandom } from "./bridge";
import { AccountScreen } from "./screens/Account";
import { ActivityScreen, warmActivityScreen } from "./screens/Activity";
import { BlockListsScreen } from "./screens/BlockLists";
import { EditorScreen } from "./screens/Editor";
import { PartnersScreen } from "./screens/Partners";
import { ProfilesScreen } from "./screens/Profiles";
import { ProtectionScreen } from "./screens/Protection";
import { SettingsScreen } from "./screens/Settings";
import { AppState } from "./store";

interface Route {
  screen: "profiles" | "editor" | "lists" | "activity" | "protection" | "settings" | "account" | "partners";
  id?: string;
}

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/").map(decodeURIComponent);
  switch (parts[0]) {
    case "profiles":
      if (parts[1] === "new") return { screen: "editor" };
      return parts[1] ? { screen: "editor", id: parts[1] } : { screen: "profiles" };
    case "lists":
      return parts[1] ? { screen: "lists", id: parts[1] } : { screen: "lists" };
    case "activity":
      return { screen: "activity" };
    case "protection":
      return { screen: "protection" };
    case "settings":
      return { screen: "settings" };
    case "account":
      return { screen: "account" };
    case "partners":
      return { screen: "partners" };
    default:
      return { screen: "profiles" };
  }
}

// The screens of the application. Those marked later need parts of the system that this version
// does not have yet; they are named so the shape of the application is clear, and not shown.
const NAV: { href: string; label: string; screen?: Route["screen"]; later?: string }[] = [
  { href: "#/profiles", label: "Profiles", screen: "profiles" },
  { href: "#/lists", label: "Block lists", screen: "lists" },
  { href: "#/activity", label: "Activity", screen: "activity" },
  { href: "#/protection", label: "Protection", screen: "protection" },
  { href: "#/account", label: "Account and sync", screen: "account" },
  { href: "#/partners", label: "Partners and groups", screen: "partners" },
  { href: "#/settings", label: "Settings", screen: "settings" },
];

function App(props: { state: AppState | null }) {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  const [message, setMessage] = useState("");
  const main = useRef<HTMLElement>(null);
  useEffect(() => {
    const onHash = () => {
      setRoute(parseRoute(location.hash));
      main.current?.focus();
    };
    addEventListener("hashchange", onHash);
    return () => removeEventListener("hashchange", onHash);
  }, []);
  useEffect(() => {
    if (!props.state) return;
    // Ready once the first answers are on the screen: two frames after they arrived. Then, once, the
    // Activity screen's first drawing is paid ahead, unless it is the one shown.
    props.state.start().finally(() =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          document.body.dataset["ready"] = "true";
          if (parseRoute(location.hash).screen !== "activity") setTimeout(() => void warmActivityScreen(), 0);
        }),
      ),
    );
  }, []);
  const announce = (m: string) => {
    setMessage("");
    setTimeout(() => setMessage(m), 30);
  };
  const current = route.screen === "editor" ? "profiles" : route.screen;
  return (
    <div class="app">
      <a class="skip" href="#main" onClick={(e) => (e.preventDefault(), main.current?.focus())}>
        Skip to the content
      </a>
      <nav class="sidebar" aria-label="Main">
        <p class="brand">Vantrel</p>
        <ul>
          {NAV.filter((n) => !n.later).map((n) => (
            <li key={n.href}>
              <a href={n.href} aria-current={n.screen === current ? "page" : undefined}>
                {n.label}
              </a>
            </li>
          ))}
        </ul>
        {NAV.some((n) => n.later) && (
          <>
            <p class="later-title" id="later-title">
              Coming in later versions
            </p>
            <ul class="later" aria-labelledby="later-title">
              {NAV.filter((n) => n.later).map((n) => (
                <li key={n.href}>
                  <span class="later-item">{n.label}</span>
                  <span class="hint">{n.later}</span>
                </li>
              ))}
            </ul>
          </>
        )}
      </nav>
      <main id="main" ref={main} tabIndex={-1}>
        {!props.state ? (
          <section class="screen">
            <h1>Vantrel</h1>
            <p role="alert">This page runs inside the Vantrel application window; it cannot reach the blocker from here.</p>
          </section>
        ) : route.screen === "profiles" ? (
          <ProfilesScreen state={props.state} announce={announce} />
        ) : route.screen === "editor" ? (
          <EditorScreen key={route.id ?? "new"} state={props.state} id={route.id} announce={announce} />
        ) : route.screen === "lists" ? (
          <BlockListsScreen state={props.state} id={route.id} announce={announce} />
        ) : route.screen === "activity" ? (
          <ActivityScreen state={props.state} />
        ) : route.screen === "protection" ? (
          <ProtectionScreen state={props.state} />
        ) : route.screen === "account" ? (
          <AccountScreen state={props.state} />
        ) : route.screen === "partners" ? (
          <PartnersScreen state={props.state} />
        ) : (
          <SettingsScreen state={props.state} />
        )}
      </main>
      <div class="announcer" role="status" aria-live="polite">
        {message}
      </div>
    </div>
  );
}

const bridge = window.vantrel;
const state = bridge ? new AppState(new Client(bridge, new TraceIds(() => Date.now(), browserRandom))) : null;
if (!bridge) document.body.dataset["ready"] = "true";
render(<App state={state} />, document.getElementById("app")!);
