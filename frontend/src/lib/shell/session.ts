// What only a signed-in window runs beside its pages: the account-data loader, the editor's saving
// and the handlers of the back end's events. The layout imports it once someone signs in or an
// event needs it, and else a moment after the sign-in form.
import * as events from '../service/shell_events.svelte';
import { onPropPowerConfirmed, onShellyPlugsWaiting } from '../runs/plug_power.svelte';
import type { EventHandlers } from '../service/deferred_events';

export { account_data, createAccountDataLoader } from '../service/authenticated_data.svelte';
export { copyWorkflow, createEditorSync } from '../workflow/editor_sync.svelte';
export { processOverdueExperienceSaves, warnPersistenceFailure } from '../workflow/experience_persistence.svelte';

export const eventHandlers: EventHandlers = {
  'timer-state-changed': events.onTimerStateChanged,
  'workflow-started': events.onWorkflowStarted,
  'start-workflow': (payload) => void events.onStartWorkflow(payload),
  'workflow-stopped': events.onWorkflowStopped,
  'step-started': (payload) => events.onStepEvent('step-started', payload),
  'step-finished': (payload) => events.onStepEvent('step-finished', payload),
  'repeat-fired': (payload) => events.onRepeatEvent('repeat-fired', payload),
  'repeat-counters-updated': (payload) => events.onRepeatEvent('repeat-counters-updated', payload),
  'devices-updated': events.onDevicesUpdated,
  'bluetooth-devices-updated': events.onBluetoothDevicesUpdated,
  'ble-operation-busy-changed': events.onBleOperationBusyChanged,
  'bluetooth-adapter-state': events.onBluetoothAdapterState,
  'experience-cloud-state': events.onExperienceCloudState,
  'experience-record-replaced': (payload) => void events.onExperienceRecordReplaced(payload),
  'autoconnect-updated': events.onAutoconnectUpdated,
  'experience-local-status': events.onExperienceLocalStatus,
  'current-network-update': events.onCurrentNetworkUpdate,
  'network-credentials-updated': events.onNetworkCredentialsUpdated,
  update_upload_percentage: events.onUploadPercentage,
  'error-notify': events.onErrorNotify,
  'connect-notify': events.onConnectNotify,
  'device-lifecycle-notify': events.onDeviceLifecycleNotify,
  'persistent-notice': events.onPersistentNotice,
  'shelly-plugs-waiting': onShellyPlugsWaiting,
  'prop-power-confirmed': onPropPowerConfirmed
};
