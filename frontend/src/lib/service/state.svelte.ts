// The application store: the device picture, the signed-in account's data and the runs.
import { SvelteSet } from 'svelte/reactivity';
import type { CredentialStatus } from './network_readiness';
import type { ExperienceContent, OfflineDevice, Preferences, WorkflowRuntime } from './contract/answers';
import type { BluetoothDevice, DeviceEntry } from './contract/devices';
export type { Preferences, WorkflowRuntime } from './contract/answers';

export interface ExperiencePreparation {
  runId: string;
  stage: 'waiting_for_locks' | 'uploading' | 'starting';
  percentage: number;
  fileIndex: number;
  totalFiles: number;
  sourceDeviceId: string | null;
}

// The open workflow as the editor keeps it; the editor owns its inner shape.
export interface OpenWorkflow {
  experienceId?: string;
  nodes: unknown[];
  edges: unknown[];
  viewport?: { x: number; y: number; zoom: number };
  initialized?: boolean;
  loading?: boolean;
  upload_percentage?: number;
  repeatRemaining?: Record<string, number | null>;
  [key: string]: unknown;
}

export const initialPreferences = (): Preferences => ({
  require_device: true,
  show_unavailable_devices_room_menu: true,
  selected_network: null,
  manual_networks: []
});

type Dict<T = unknown> = Record<string, T>;

export const app_store = $state({
  devices: {} as Dict<DeviceEntry>,
  bluetooth_devices: {} as Dict<BluetoothDevice>,
  offline_devices: {} as Dict<OfflineDevice>,
  experiences: {} as Dict<ExperienceContent>,
  experienceMetadata: {} as Dict,
  experienceLocalStatuses: {} as Dict,
  rooms: {} as Dict,
  workflow_state: null as OpenWorkflow | null,
  selectedExperienceId: null as string | null,
  workflowRuntimes: [] as WorkflowRuntime[],
  workflowRuntimeVersion: 0,
  timerPreviews: {} as Dict,
  experiencePreparations: {} as Dict<ExperiencePreparation>,
  startingExperienceIds: new SvelteSet<string>(),
  stoppingExperienceIds: new SvelteSet<string>(),
  lastDevicesSnapshotVersion: 0,
  executingNodeIdsByExperience: {} as Dict<SvelteSet<string>>,
  repeatRemainingByExperience: {} as Dict<Dict<number | null>>,
  controllerId: null as string | null,
  preferences: initialPreferences(),
  selected_network_ready: false,
  // How far selected_network_ready is known (service/network_readiness.ts).
  network_credentials: { status: 'known' as CredentialStatus, revision: -1 },
  ble_operation_busy: false,
  // Unknown until the scanner says; false while no Bluetooth adapter can be used.
  bluetooth_adapter_found: null as boolean | null,
  rfid_tag_names: {} as Dict<string>,
  wifi_scan: null as unknown,
  current_network: null as unknown
});

export type AppStore = typeof app_store;
