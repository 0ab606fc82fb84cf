// The records the page exchanges with the shell's commands. Profile, rules, lock, icon, session
// and block-list records use snake_case keys; the other records camelCase, as the commands answer.

export interface CodeShapeData {
  length: number;
  group_size: number;
  group_delay_seconds: number;
}

export interface CodeLockBreaksData {
  enabled: boolean;
  break_code: CodeShapeData;
  break_seconds: number;
  cooldown_seconds: number;
  last_break_ended_unix?: number;
}

export interface CodeLockEmergencyData {
  count: number;
  emergency_seconds: number;
  restock_generation: number;
  spent_ids: string[];
}

export interface CodeLockData {
  unlock_code: CodeShapeData;
  ends_at_unix?: number;
  breaks: CodeLockBreaksData;
  emergency: CodeLockEmergencyData;
}

export interface HoldLockData {
  hold_seconds: number;
  relock_seconds: number;
  off_hold_seconds: number;
  emergency?: CodeLockEmergencyData;
}

export type LockType = "none" | "timer" | "time-range" | "password" | "random-text" | "code" | "hold" | "unrecognised";

export interface LockData {
  type: LockType;
  duration_seconds?: number;
  expires_at_unix?: number;
  start_hour?: number;
  end_hour?: number;
  start_time?: string;
  end_time?: string;
  delay_seconds?: number;
  password?: string;
  random_text_length?: number;
  random_text_challenge?: string;
  code?: CodeLockData;
  hold?: HoldLockData;
}

export interface BlockedAppOriginData {
  raw_app_id: string;
  platform: string;
  device_id: string;
}

export interface BlockedAppIconData {
  raw_app_id: string;
  png: string;
}

export interface WebsiteIconData {
  host: string;
  png: string;
}

export interface RulesData {
  dns_remapping: Record<string, string>;
  blocked_apps: string[];
  blocked_websites: string[];
  locked_files: string[];
  internet_blocked: boolean;
  website_block_list_ids: string[];
  app_block_list_ids: string[];
  dns_blocked_domains: string[];
  dns_block_list_ids: string[];
  search_engine_url_safe: boolean;
  block_adult_content: boolean;
  productive_websites: string[];
  productive_website_block_list_ids: string[];
  blocked_services: string[];
  service_block_list_ids: string[];
  blocked_websites_exceptions: string[];
  app_whitelist_mode: boolean;
  blocked_app_origins: BlockedAppOriginData[];
  blocked_app_icons: BlockedAppIconData[];
  productive_apps: string[];
  website_icons: WebsiteIconData[];
}

export interface RhythmData {
  type: "continuous" | "pomodoro";
  work_seconds?: number;
  rest_seconds?: number;
}

export interface SessionData {
  started_at_unix: number;
  until_unix: number;
  locked: boolean;
  rhythm: RhythmData;
}

export interface IconData {
  symbol: string;
  color: string;
  items?: string[];
  layout?: string;
}

export interface ProfileData {
  id: string;
  name: string;
  enabled: boolean;
  priority: number;
  rules: RulesData;
  sync_device_ids: string[];
  activation_condition?: string;
  lock?: LockData;
  require_partner_approval: boolean;
  accountability_partner_user_ids: string[];
  disabled_until_unix?: number;
  session?: SessionData;
  icon?: IconData;
}

export interface CreateProfileData {
  name: string;
  priority: number;
  rules: RulesData;
  activation_condition?: string;
  lock?: LockData;
  sync_device_ids: string[];
  require_partner_approval: boolean;
  accountability_partner_user_ids: string[];
}

// Every member but `id` may be left out: a missing member leaves the profile's value unchanged.
// `activation_condition: null` clears the condition.
export interface UpdateProfileData {
  id: string;
  name?: string;
  priority?: number;
  rules?: RulesData;
  activation_condition?: string | null;
  lock?: LockData;
}

export enum BlockListKind {
  Websites = 1,
  Applications = 2,
  DnsNames = 3,
  Services = 4,
}

export interface BlockListData {
  id: string;
  name: string;
  kind: number;
  entries: string[];
}

export type AttemptStatus = "in_progress" | "mismatch" | "completed" | "expired" | "withheld" | "unspecified";
export type AttemptPurpose = "unlock" | "break" | "restock" | "edit";

export interface UnlockAttemptStatePayload {
  attemptId: string;
  status: AttemptStatus;
  groupText: string;
  groupIndex: number;
  groupCount: number;
  codeLength: number;
  expiresAtUnix: number;
  purpose: AttemptPurpose | null;
  unlocked: boolean;
  breakUntilUnix: number | null;
  emergencyRemaining: number | null;
  groupReleasedAtUnix: number;
}

export interface EmergencyBreakPayload {
  breakUntilUnix: number;
  remaining: number;
}

export interface HoldRestockPayload {
  remaining: number;
  refilled: boolean;
  restockGeneration: number;
}

export interface StartedSessionPayload {
  started_at_unix: number;
  until_unix: number;
}

export interface UnlockDataRequest {
  variant: "password" | "random_text" | "partner_approval" | "hold";
  value: string;
}

export interface ActivationChanged {
  profile_id: string;
  is_active: boolean;
  enabled?: boolean;
}

export interface NotificationPreferences {
  showAppBlocked: boolean;
}

export interface BlockStrictnessPreferences {
  blockUnsupportedBrowsers: boolean;
  extensionReenableSeconds: number;
  blockEmbeddedContent: boolean;
  requireIncognitoAccess: boolean;
}

export interface InstalledAppRow {
  packageName: string;
  name: string;
  iconUrl?: string;
}

export interface DiagnosticsExport {
  uploaded: boolean;
  path: string;
  fileName: string;
}

export function emptyRules(): RulesData {
  return {
    dns_remapping: {},
    blocked_apps: [],
    blocked_websites: [],
    locked_files: [],
    internet_blocked: false,
    website_block_list_ids: [],
    app_block_list_ids: [],
    dns_blocked_domains: [],
    dns_block_list_ids: [],
    search_engine_url_safe: false,
    block_adult_content: false,
    productive_websites: [],
    productive_website_block_list_ids: [],
    blocked_services: [],
    service_block_list_ids: [],
    blocked_websites_exceptions: [],
    app_whitelist_mode: false,
    blocked_app_origins: [],
    blocked_app_icons: [],
    productive_apps: [],
    website_icons: [],
  };
}
