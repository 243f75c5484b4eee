// A request from outside the canvas to select a step and open its panel (a start refused for
// that step). The editor takes each request once; `seq` tells a repeated request from the last.
export const stepFocus = $state<{ stepId: string | null; seq: number }>({ stepId: null, seq: 0 });

export function focusStep(stepId: string): void {
  stepFocus.stepId = stepId;
  stepFocus.seq++;
}
