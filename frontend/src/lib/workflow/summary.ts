// One line on a step's card that says what it is set to do.
const plural = (n: unknown, unit: string) => (typeof n === 'number' ? `${n} ${unit}${n === 1 ? '' : 's'}` : '');

// `liveName` gives a device's current name: a device renamed since it was chosen shows its new one.
export function summaryOf(type: string, data: Record<string, unknown>, liveName: (id: string) => string | null = () => null): string {
  const id = typeof data.device === 'string' ? data.device : '';
  const stored = typeof data.device_display_name === 'string' ? data.device_display_name : '';
  const device = (id ? liveName(id) : null) || stored || id;
  const noDevice = 'device' in data && !device ? 'No device' : device;
  switch (type) {
    case 'timer':
      return plural(data.duration, 'second');
    case 'join_steps':
      return data.mode === 'any' ? 'After the first branch' : 'After all branches';
    case 'tablet_puzzle':
      return [`Code ${String(data.code ?? '')}`, noDevice].filter(Boolean).join(' · ');
    case 'audio_playback':
      return [`${String(data.volume_percent ?? 100)}%${data.loop === true ? ', looping' : ''}`, noDevice].join(' · ');
    case 'prop_activation':
      return [data.mode === 'power_off' ? 'Turn off' : data.duration === null ? 'Turn on' : `On for ${plural(data.duration, 'second')}`, noDevice].join(' · ');
    case 'camera_object_sensor':
      return [plural(Array.isArray(data.rules) ? data.rules.length : 0, 'rule'), noDevice].join(' · ');
    case 'rfid_reader':
      return [plural(Array.isArray(data.rfid_bindings) ? data.rfid_bindings.length : 0, 'reader'), noDevice].join(' · ');
    default:
      return noDevice;
  }
}
