// The experience cloud state as the back end last reported it; reset with the signed-in scope.
export const cloud_state = $state({ value: null as Record<string, unknown> | null });

export function applyCloudState(payload: unknown): void {
  if (payload !== null && typeof payload === 'object') cloud_state.value = payload as Record<string, unknown>;
}

export function resetCloudState(): void {
  cloud_state.value = null;
}

// The scope generation of the cloud state, or null while none is known.
export function cloudScopeGeneration(): number | null {
  const generation = cloud_state.value?.scope_generation;
  return typeof generation === 'number' ? generation : null;
}
